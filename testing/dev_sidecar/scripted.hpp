#pragma once

// Scripted replies, the request log and the events file: the parts a test drives directly.

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

// Appends one JSON line per request received and per stdin line read.
class RequestLog {
 public:
  explicit RequestLog(std::string path) : path_(std::move(path)) {}
  void append(const ordered_json& entry);
  // The request as one entry: method, raw target, headers (without httplib's own) and body.
  void append_request(const httplib::Request& req);

 private:
  std::string path_;
  std::mutex mutex_;
};

// Scripted replies, reread whenever the file's content changes. `times` counts survive only
// as long as the content stays the same.
class ScriptedRoutes {
 public:
  struct Match {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;
    bool drop = false;
    bool truncate = false;
    std::uint64_t repeat = 1;  // the body is sent this many times back to back
    // Reply headers of the route's choosing ("headers": {name: value}), and the length the reply
    // declares whatever its body holds ("contentLength"); a shorter body then breaks off.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> content_length;
    // The reply waits until this file exists ("heldUntil"): a reply the test lets go.
    std::string held_until;
  };

  explicit ScriptedRoutes(std::string path) : path_(std::move(path)) {}

  std::optional<Match> find(const std::string& method, const std::string& target);

 private:
  void reload();

  std::string path_;
  std::mutex mutex_;
  std::string content_;
  json routes_ = json::array();
  std::vector<long long> used_;
};

// Answers with a scripted reply: after its delay, dropped, broken off or whole.
void serve(const ScriptedRoutes::Match& match, const httplib::Request& req, httplib::Response& res);

// Follows the events file from its start, writing each complete line to stdout.
void follow_events(const std::string& path, std::stop_token stop);

}  // namespace caldermoss::dev_sidecar

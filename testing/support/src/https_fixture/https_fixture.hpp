#pragma once

// A fake outside service on https://127.0.0.1:<port>. Its certificate authority and server
// certificate are made fresh for each fixture (nothing private is kept on disk but the
// authority's certificate, for the client to trust). Replies are scripted by method and target;
// every request is recorded with its headers and body.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/test_support.hpp"

namespace caldermoss::test_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> headers;
  std::string body;
  // The fields of a multipart form as the server parsed them (its body is then empty).
  std::multimap<std::string, std::string> form_fields = {};
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  // Holds the reply back this long, or until the fixture closes.
  std::chrono::milliseconds delay{0};
  // Sent in chunks with no declared length, as a server that does not know it in advance.
  bool chunked = false;
};

class HttpsFixture {
 public:
  HttpsFixture();
  ~HttpsFixture();
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // The authority's certificate (PEM) that a client must trust.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // The reply for `method` and `target` (path with query); unscripted targets answer 404.
  void reply(const std::string& method, const std::string& target, ScriptedReply reply);
  void reply(const std::string& method, const std::string& target, int status,
             std::string body = {}, std::map<std::string, std::string> headers = {},
             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.delay = delay;
    reply(method, target, std::move(r));
  }
  std::vector<RecordedRequest> requests() const;

  // A fake with state of its own: tried first, without the fixture's lock, for every request
  // (which is recorded all the same); answers by returning true, leaves it to the scripted
  // replies by returning false.
  using Handler = std::function<bool(const httplib::Request&, httplib::Response&)>;
  void handle(Handler handler);
  // Wakes every handler waiting in wait_closing and answers them with what they hold.
  bool closing() const;
  // Waits up to `limit` or until the fixture closes; true when it is closing.
  bool wait_closing(std::chrono::milliseconds limit) const;

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  TempDir dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::atomic<bool> listening_done_{false};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable closing_cv_;
  Handler handler_;
  bool closing_ = false;
  std::map<std::pair<std::string, std::string>, ScriptedReply> replies_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace caldermoss::test_support

#pragma once

// What every route family of the development agent service shares: the environment, whole lines
// on stdout, timestamps and JSON replies.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::dev_sidecar {

using nlohmann::json;
using nlohmann::ordered_json;

std::string env_or(const char* name, std::string fallback = {});

// stdout is shared by the start-up lines, the event follower and the terminal sessions: whole
// lines only.
void write_stdout_line(std::string_view line);

// UTC with milliseconds, as the agent service writes its timestamps.
std::string now_iso();

void set_json(httplib::Response& res, int status, const ordered_json& body);
void set_error(httplib::Response& res, int status, std::string_view code, std::string_view msg);

// One family of built-in routes (storage, terminal, ...), asked in turn for each request that no
// scripted reply answered.
class RouteFamily {
 public:
  virtual ~RouteFamily() = default;
  // Answers a route of the family; false for any other request.
  virtual bool handle(const httplib::Request& req, httplib::Response& res) = 0;
};

// Undoes the percent-encoding of one path segment; nothing for a malformed escape.
std::optional<std::string> decode_segment(std::string_view text);

}  // namespace caldermoss::dev_sidecar

/*
 * Answers the page's file commands by checking their arguments and passing one request on to the
 * agent service, whose result is returned unchanged. Commands that take a project id run checked
 * first, then their own argument rules, and only then build the route, so a refused call sends
 * nothing. Checked ids go into routes as they are, while paths and queries are either encoded into
 * the query string or carried in a JSON body. The binding table ties each function to its command
 * name and argument names.
 */
#include "projects/files/files.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "projects/requests/requests.hpp"
#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::projects::files {
namespace {

using sidecar::loopback_client::encode_component;

// This is 9007199254740991, the largest integer up to which a double, and so a JavaScript number,
// holds every whole number exactly.
constexpr std::uint64_t kLargestByteLimit = (std::uint64_t{1} << 53) - 1;

std::unexpected<std::string> refused(std::string_view text = kInvalidFileText) {
  return std::unexpected(std::string(text));
}

// Hyphens count towards the length and may stand anywhere. Text that passes holds nothing but hex
// digits and perhaps hyphens, so callers can put it into a route without encoding.
bool hex_of_length(std::string_view text, std::size_t length, bool hyphens) {
  return text.size() == length && std::ranges::all_of(text, [hyphens](char c) {
           return digest::is_hex_digit(c) || (hyphens && c == '-');
         });
}

// Any character below U+0020 or from U+007F to U+009F; ill-formed text counts as one.
bool has_control(std::string_view path) {
  // Validity is tested first, so contains_control is only run on well-formed UTF-8.
  return !text::is_valid_utf8(path) || text::contains_control(path);
}

Result get(const SidecarSupervisor& s, const std::string& path) {
  return requests::passed_on(s, requests::Method::get, path);
}

// The body is passed on by address and has to outlive the call; the temporary object given by
// cancel_project_office_preview lasts until the full expression ends.
Result post(const SidecarSupervisor& s, const std::string& path, const json::Value& body) {
  return requests::passed_on(s, requests::Method::post, path, &body);
}

using command_binding::bind;

// The argument names stand in the order of each function's parameters after the supervisor, so
// adding or moving a parameter needs the same change here.
constexpr std::array kBindings{
    bind<&list_project_files>("list_project_files", {"projectId", "path", "showIgnored"}),
    bind<&read_project_file>("read_project_file",
                             {"projectId", "path", "expectedRevision", "byteLimit"}),
    bind<&search_project_files>("search_project_files", {"projectId", "query", "showIgnored"}),
    bind<&open_project_file>("open_project_file", {"projectId", "path", "action"}),
    bind<&convert_project_office_preview>("convert_project_office_preview",
                                          {"projectId", "path", "requestId"}),
    bind<&cancel_project_office_preview>("cancel_project_office_preview", {"requestId"}),
};

}  // namespace

std::optional<std::string> checked(std::string_view project_id, std::string_view path) {
  const bool id_ok =
      !project_id.empty() && project_id.size() <= 64 && std::ranges::all_of(project_id, [](char c) {
        // Spelled-out ranges keep the test independent of the locale and shut out "/", "?", "&"
        // and "%", which would change the meaning of a route that takes the id unencoded.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
      });
  // Lengths are in bytes, not characters: 341 three-byte characters make 1023 and fit, 342 make
  // 1026 and are refused. An empty path passes, which list_project_files relies on.
  if (!id_ok || path.size() > 1024 || has_control(path))
    return std::string(kInvalidFileText);
  return std::nullopt;
}

Result list_project_files(const SidecarSupervisor& s, std::string project_id,
                          std::optional<std::string> path, std::optional<bool> show_ignored) {
  // A missing path is sent as an empty one, so the route always has its path parameter. For
  // project p1, path docs and ignored files shown, it becomes
  // /project-files/p1/tree?path=docs&showIgnored=1; a false or missing flag adds nothing.
  const std::string relative = path.value_or("");
  if (auto refusal = checked(project_id, relative))
    return std::unexpected(std::move(*refusal));
  std::string route = "/project-files/" + project_id + "/tree?path=" + encode_component(relative);
  if (show_ignored.value_or(false))
    route += "&showIgnored=1";
  return get(s, route);
}

Result read_project_file(const SidecarSupervisor& s, std::string project_id, std::string path,
                         std::optional<std::string> expected_revision,
                         std::optional<std::uint64_t> byte_limit) {
  if (auto refusal = checked(project_id, path))
    return std::unexpected(std::move(*refusal));
  if (expected_revision && !hex_of_length(*expected_revision, 32, false))
    return refused();
  // Zero is refused rather than read as "no limit"; to ask for no particular limit the argument is
  // left out, and the parameter with it.
  if (byte_limit && (*byte_limit == 0 || *byte_limit > kLargestByteLimit))
    return refused(kInvalidSizeText);
  std::string route = "/project-files/" + project_id + "/content?path=" + encode_component(path);
  if (expected_revision)
    route += "&expectedRevision=" + *expected_revision;
  if (byte_limit)
    route += "&byteLimit=" + std::to_string(*byte_limit);
  return get(s, route);
}

Result search_project_files(const SidecarSupervisor& s, std::string project_id, std::string query,
                            std::optional<bool> show_ignored) {
  // The query is held to the path rules first.
  if (auto refusal = checked(project_id, query))
    return std::unexpected(std::move(*refusal));
  // Trimming only decides whether the query is blank; the text is sent with its spaces. A query of
  // 300 bytes is refused here with the search text, while one of 1100 bytes has already been
  // refused above with the file text.
  if (query.size() > 200 || text::trim(query).empty())
    return refused(kEmptySearchText);
  std::string route = "/project-files/" + project_id + "/search?query=" + encode_component(query);
  if (show_ignored.value_or(false))
    route += "&showIgnored=1";
  return get(s, route);
}

Result open_project_file(const SidecarSupervisor& s, std::string project_id, std::string path,
                         std::string action) {
  if (auto refusal = checked(project_id, path))
    return std::unexpected(std::move(*refusal));
  // The match is exact, so "Open" is refused as well.
  if (action != "open" && action != "reveal")
    return refused();
  // Here the path travels inside the JSON body, so it is not percent-encoded as in the routes
  // above.
  json::Value body = json::Value::object();
  body["action"] = std::move(action);
  body["path"] = std::move(path);
  return post(s, "/project-files/" + project_id + "/open", body);
}

Result convert_project_office_preview(const SidecarSupervisor& s, std::string project_id,
                                      std::string path, std::string request_id) {
  if (auto refusal = checked(project_id, path))
    return std::unexpected(std::move(*refusal));
  // The same rule as in cancel_project_office_preview, so an id accepted for a conversion is also
  // accepted for cancelling it.
  if (!hex_of_length(request_id, 36, true))
    return refused();
  json::Value body = json::Value::object();
  body["path"] = std::move(path);
  body["requestId"] = std::move(request_id);
  return post(s, "/project-files/" + project_id + "/office-preview", body);
}

Result cancel_project_office_preview(const SidecarSupervisor& s, std::string request_id) {
  // No project id is involved: the request id alone names the preview, and it must pass this test
  // before it becomes a route segment.
  if (!hex_of_length(request_id, 36, true))
    return refused();
  return post(s, "/project-files/office-previews/" + request_id + "/cancel", json::Value::object());
}

// The span points into a constexpr table with static lifetime, so callers may keep it.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::projects::files

/*
 * Checks the arguments of the two version commands and relays the service's reply through
 * requests::passed_on. Both build their path with project_path, which refuses a bad project id, so
 * no request is sent for one. Saving also posts the revision obtained from a review.
 */
#include "projects/versions/versions.hpp"

#include <algorithm>
#include <array>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "projects/requests/requests.hpp"
#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::projects::versions {
namespace {

// The allowed characters need no escaping in a URL, which is why project_path can insert the id as
// it stands. "a-b_1" passes; "", "a/b", ".." and an id of 201 bytes do not.
bool valid_project_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

using command_binding::bind;

constexpr std::array kBindings{
    bind<&review_project_version>("review_project_version", {"projectId"}),
    bind<&save_project_version>("save_project_version", {"projectId", "revision"}),
};

}  // namespace

std::expected<std::string, std::string> project_path(std::string_view project_id,
                                                     std::string_view suffix) {
  if (!valid_project_id(project_id))
    return std::unexpected(std::string(kInvalidProjectText));
  // The suffix is appended unchecked, so it has to be a fixed route name such as "review": id "p1"
  // then gives "/projects/p1/workspace/version/review".
  return "/projects/" + std::string(project_id) + "/workspace/version/" + std::string(suffix);
}

std::expected<json::Value, std::string> review_project_version(const sidecar::SidecarSupervisor& s,
                                                               std::string project_id) {
  CALDERMOSS_TRY(path, project_path(project_id, "review"));
  return requests::passed_on(s, requests::Method::get, path);
}

std::expected<json::Value, std::string> save_project_version(const sidecar::SidecarSupervisor& s,
                                                             std::string project_id,
                                                             std::string revision) {
  // A revision of another form cannot be the one reviewed, whatever the project.
  if (revision.size() != 64 || !std::ranges::all_of(revision, digest::is_hex_digit))
    return std::unexpected(std::string(kStaleReviewText));
  CALDERMOSS_TRY(path, project_path(project_id, "save"));
  json::Value body = json::Value::object();
  // Moved only after the form check above has finished with the string; it is empty or unspecified
  // from here on.
  body["revision"] = std::move(revision);
  return requests::passed_on(s, requests::Method::post, path, &body);
}

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::projects::versions

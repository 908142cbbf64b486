/*
 * Judges where the names repeated in a reply lie, and fetches a reply for readers that make that
 * judgement. The fetch itself returns nothing on success and the error text otherwise, so a record
 * that was read leaves through whatever `read` captures.
 */
#include "agents/bundles/shared_values/shared_values.hpp"

#include <algorithm>

#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::shared_values {

// True when no repeat counts against the record, so also for an empty `repeats`. Values are
// matched by address, not content: `kept` must point into this very `root`, not into a copy.
bool repeats_inside(const std::vector<const json::Value*>& kept, const json::Value& root,
                    const std::vector<json::Position>& repeats) {
  return std::ranges::all_of(repeats, [&](const json::Position& position) {
    // A full way holds one value more than it has steps: a position of two steps gives three
    // values.
    const auto along = json::values_along(root, position);
    // A way cut short ends in no object at all: no part of the record repeated a name there.
    if (along.size() != position.size() + 1)
      return true;
    return std::ranges::any_of(along, [&](const json::Value* value) {
      return std::ranges::find(kept, value) != kept.end();
    });
  });
}

std::optional<std::string> detail::get_with_free_forms(
    const sidecar::SidecarSupervisor& supervisor, std::string_view path,
    const std::function<bool(const json::Value&, const std::vector<json::Position>&)>& read) {
  auto reply = sidecar::supervisor_http::get_sidecar_response(supervisor, path);
  if (!reply)
    return std::move(reply.error().message);
  if (!reply->body_complete)
    return sidecar::loopback_client::invalid_response_error();
  // Filled by the parse and handed to `read`, which decides whether the repeats are allowed.
  std::vector<json::Position> repeats;
  auto value = json::parse_noting_repeats(reply->body,
                                          sidecar::loopback_client::reply_read_options(), repeats);
  if (!value || !read(*value, repeats))
    return sidecar::loopback_client::invalid_response_error();
  return std::nullopt;
}

}  // namespace caldermoss::agent_bundles::shared_values

/*
 * Sends each personalization command to the agent service and turns the reply into a checked view.
 * Changes take the same way back as reads: every reply goes through view_from, so each command
 * returns the whole view after its request. The two voice proposal commands check their arguments
 * first and answer with a fixed text when these fail.
 */
#include "product/personalization/commands/commands.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::personalization::commands {
namespace {

namespace http = sidecar::supervisor_http;

// Three failures keep their own words: a failed request passes its error on, a reply of the wrong
// shape becomes invalid_response_error, and a well-formed view that breaks a rule gets the text of
// validate.
std::expected<View, std::string> view_from(std::expected<json::Value, std::string> reply) {
  CALDERMOSS_TRY(value, std::move(reply));
  auto read = contracts::read_view(value);
  if (!read)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return View::validate(std::move(*read));
}

std::expected<View, std::string> post_for_view(const sidecar::SidecarSupervisor& supervisor,
                                               std::string_view path, const json::Value& body) {
  return view_from(http::post_sidecar_json(supervisor, path, body));
}

// Differs from contracts::valid_id, so the two are not interchangeable: "a_b" passes there and
// fails here, while 150 letters fail there and pass here.
bool suggestion_id(std::string_view id) {
  if (id.empty() || id.size() > 200)
    return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return true;
}

}  // namespace

std::expected<View, std::string> get_personalization(const sidecar::SidecarSupervisor& supervisor) {
  return view_from(http::get_sidecar_json(supervisor, "/personalization"));
}

std::expected<View, std::string> save_personalization(const sidecar::SidecarSupervisor& supervisor,
                                                      contracts::SavePersonalizationRequest input) {
  return view_from(http::put_sidecar_json(supervisor, "/personalization", to_json(input)));
}

std::expected<View, std::string> undo_learned_preference(
    const sidecar::SidecarSupervisor& supervisor, std::string memory_id,
    std::uint64_t expected_revision) {
  json::Value body = json::Value::object();
  body["memoryId"] = std::move(memory_id);
  body["expectedRevision"] = expected_revision;
  return post_for_view(supervisor, "/personalization/undo", body);
}

std::expected<View, std::string> save_voice_memory_proposal(
    const sidecar::SidecarSupervisor& supervisor, std::string proposal_id, std::string text) {
  // Refused before any request is made. The blank test only looks at the text, which is then sent
  // untrimmed.
  if (!suggestion_id(proposal_id) || contracts::blank(text))
    return std::unexpected(std::string(kReviewSuggestionText));
  json::Value body = json::Value::object();
  body["proposalId"] = std::move(proposal_id);
  body["text"] = std::move(text);
  return post_for_view(supervisor, "/personalization/voice-proposal/confirm", body);
}

std::expected<View, std::string> remove_voice_memory_proposal(
    const sidecar::SidecarSupervisor& supervisor, std::string proposal_id) {
  // A removal sends only the id and uses the identifier rule of the contracts, with "_" allowed
  // and 128 bytes at most.
  if (!contracts::valid_id(proposal_id))
    return std::unexpected(std::string(kReviewRemovalText));
  json::Value body = json::Value::object();
  body["proposalId"] = std::move(proposal_id);
  return post_for_view(supervisor, "/personalization/voice-proposal/remove", body);
}

}  // namespace caldermoss::personalization::commands

/*
 * Runs both link commands along the same path: safe_link judges the raw text, then open_saved_link
 * posts it to the sidecar, compares the reply and starts the opener. A failure at any step ends
 * the command with an error text, so the opener is reached only after the check and the comparison
 * have both passed. The request's field table serves twice, reading the page's argument and
 * writing the body that is posted.
 */
#include "resources/safe_links/commands/commands.hpp"

#include "resources/wire/form.hpp"
#include "resources/wire/wire.hpp"

namespace caldermoss::safe_links::commands {

namespace record = json::record;
namespace wire = resources::wire;
using json::ReadError;

namespace {

using R = ResourceLinkRequest;
// The strict form refuses a request with a member not named here, whereas the reply's table below
// skips unknown ones.
constexpr auto kLinkRequest = record::fields<R>(
    wire::kStrictForm, record::required<record::Text>("projectId", &R::project_id),
    record::required<record::Text>("resourceId", &R::resource_id),
    record::required<record::Text>("sha256", &R::sha256),
    record::required<record::U64>("byteLimit", &R::byte_limit),
    record::required<record::Text>("url", &R::url));

constexpr auto kSavedLink =
    record::fields<SavedLink>(wire::kForm, record::required<record::Text>("url", &SavedLink::url));

}  // namespace

std::expected<ResourceLinkRequest, std::string> ResourceLinkRequest::from_json_arg(
    const json::Value& value) {
  auto read = wire::read<kLinkRequest>(value, {});
  // Only the message of the ReadError is kept, since this function's error type is a plain string.
  if (!read)
    return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

json::Value to_json(const ResourceLinkRequest& request) {
  return record::write(kLinkRequest, request);
}

std::expected<SavedLink, ReadError> read_saved_link(const json::Value& value,
                                                    std::string_view path) {
  return wire::read<kSavedLink>(value, path);
}

std::expected<json::Value, std::string> open_saved_link(
    const SidecarSupervisor& supervisor, platform::Opener& opener, std::string_view route,
    const json::Value& body, std::string_view sent, const SafeLink& link) {
  CALDERMOSS_TRY(saved, wire::exchange<SavedLink>(supervisor, wire::Method::post, route, &body,
                                                  read_saved_link));
  // The text as the page sent it, before any normalising: the agent service vouches for exactly
  // what the document showed.
  if (saved.url != sent)
    return std::unexpected(std::string(kChangedLinkText));
  // Opens the normalised href although the comparison above used the raw text; the two may differ,
  // for instance in the case of the scheme.
  if (!opener.open_url(link.href))
    return std::unexpected(std::string(kOpenerFailedText));
  return json::Value(nullptr);
}

std::expected<json::Value, std::string> open_pm_chat_link(const SidecarSupervisor& supervisor,
                                                          platform::Opener& opener,
                                                          ThreadSegment thread_id,
                                                          std::string turn_id, std::string url) {
  const std::string route = "/pm-chat/threads/" + thread_id.encoded + "/external-link";
  json::Value body = json::Value::object();
  body["turnId"] = std::move(turn_id);
  // Copied, not moved, because url is still needed for the check and the comparison below.
  body["url"] = url;
  CALDERMOSS_TRY(link, safe_link(url));
  return open_saved_link(supervisor, opener, route, body, url, link);
}

std::expected<json::Value, std::string> open_resource_link(const SidecarSupervisor& supervisor,
                                                           platform::Opener& opener,
                                                           ResourceLinkRequest request) {
  // Checked before anything is sent, so a refused link never reaches the agent service.
  CALDERMOSS_TRY(link, safe_link(request.url));
  return open_saved_link(supervisor, opener, "/resources/external-link", to_json(request),
                         request.url, link);
}

}  // namespace caldermoss::safe_links::commands

/*
 * Opens an external link once the sidecar service has confirmed it. Both commands build a route
 * and a JSON body, check the URL locally with safe_link, then share open_saved_link, which posts
 * the body, compares the returned URL with the text the page sent, and hands the link's href to
 * the opener. A failure at one step ends the chain with an error text, so the opener runs last.
 */
#include "safe_links/commands/commands.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::safe_links::commands {

namespace wire = resources::wire;
using json::ObjectReader;
using json::ReadError;

std::expected<ResourceLinkRequest, std::string> ResourceLinkRequest::from_json_arg(
    const json::Value& value) {
  // Members beyond the five read here are refused, whereas read_saved_link ignores extras, so a
  // reply can gain fields without failing its read.
  auto read =
      wire::read_object(value, {}, json::UnknownMembers::reject,
                        [](ObjectReader& r) -> std::expected<ResourceLinkRequest, ReadError> {
                          ResourceLinkRequest request;
                          CALDERMOSS_TRY_ASSIGN(request.project_id, r.string("projectId"));
                          CALDERMOSS_TRY_ASSIGN(request.resource_id, r.string("resourceId"));
                          CALDERMOSS_TRY_ASSIGN(request.sha256, r.string("sha256"));
                          CALDERMOSS_TRY_ASSIGN(request.byte_limit, r.u64("byteLimit"));
                          CALDERMOSS_TRY_ASSIGN(request.url, r.string("url"));
                          return request;
                        });
  // Just the message is kept, since the binding layer adds the command and argument name to it.
  if (!read)
    return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

json::Value to_json(const ResourceLinkRequest& request) {
  json::Value out = json::Value::object();
  out["projectId"] = request.project_id;
  out["resourceId"] = request.resource_id;
  out["sha256"] = request.sha256;
  out["byteLimit"] = request.byte_limit;
  out["url"] = request.url;
  return out;
}

std::expected<SavedLink, ReadError> read_saved_link(const json::Value& value,
                                                    std::string_view path) {
  return wire::read_object(value, path, json::UnknownMembers::ignore,
                           [](ObjectReader& r) -> std::expected<SavedLink, ReadError> {
                             SavedLink saved;
                             CALDERMOSS_TRY_ASSIGN(saved.url, r.string("url"));
                             return saved;
                           });
}

// `sent` and `link` must come from the same URL: the first is compared byte for byte with the
// reply, the second supplies what is opened. A reply that differs by one trailing slash is
// refused.
std::expected<json::Value, std::string> open_saved_link(
    const SidecarSupervisor& supervisor, platform::Opener& opener, std::string_view route,
    const json::Value& body, std::string_view sent, const SafeLink& link) {
  CALDERMOSS_TRY(saved, wire::exchange<SavedLink>(supervisor, wire::Method::post, route, &body,
                                                  read_saved_link));
  // The text as the page sent it, before any normalising: the agent service vouches for exactly
  // what the document showed.
  if (saved.url != sent)
    return std::unexpected(std::string(kChangedLinkText));
  if (!opener.open_url(link.href))
    return std::unexpected(std::string(kOpenerFailedText));
  return json::Value(nullptr);
}

std::expected<json::Value, std::string> open_pm_chat_link(const SidecarSupervisor& supervisor,
                                                          platform::Opener& opener,
                                                          ThreadSegment thread_id,
                                                          std::string turn_id, std::string url) {
  // The segment is joined as it stands, so it must already be in encoded form here.
  const std::string route = "/pm-chat/threads/" + thread_id.encoded + "/external-link";
  json::Value body = json::Value::object();
  body["turnId"] = std::move(turn_id);
  // Copied rather than moved, because safe_link and the later comparison still need the text.
  body["url"] = url;
  CALDERMOSS_TRY(link, safe_link(url));
  return open_saved_link(supervisor, opener, route, body, url, link);
}

std::expected<json::Value, std::string> open_resource_link(const SidecarSupervisor& supervisor,
                                                           platform::Opener& opener,
                                                           ResourceLinkRequest request) {
  CALDERMOSS_TRY(link, safe_link(request.url));
  // to_json copies the members, so request.url is still intact as the text to compare.
  return open_saved_link(supervisor, opener, "/resources/external-link", to_json(request),
                         request.url, link);
}

}  // namespace caldermoss::safe_links::commands

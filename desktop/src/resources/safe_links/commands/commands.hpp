#pragma once

// Links clicked in a chat turn or in a library file's preview. A link that passes the check goes
// to the agent service with the document it came from; only when the agent service confirms the
// very same text is the link handed to the desktop's default handler.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "resources/safe_links/safe_link/safe_link.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "tasks/worktrees/forwarding/forwarding.hpp"

namespace caldermoss::safe_links::commands {

inline constexpr std::string_view kChangedLinkText =
    "This link has changed. Reopen the document and try again.";
inline constexpr std::string_view kOpenerFailedText =
    "Could not open this link. Check your default browser and try again.";

using sidecar::SidecarSupervisor;
using ThreadSegment = task_worktrees::forwarding::Segment;

// Where a link in a library file's preview was shown, and the link. Exactly these five members;
// it is also the body sent to the agent service.
struct ResourceLinkRequest {
  std::string project_id;
  std::string resource_id;
  std::string sha256;
  std::uint64_t byte_limit = 0;
  std::string url;
  static std::expected<ResourceLinkRequest, std::string> from_json_arg(const json::Value& value);
};
json::Value to_json(const ResourceLinkRequest& request);

// The link as the agent service saved it.
struct SavedLink {
  std::string url;
};
std::expected<SavedLink, json::ReadError> read_saved_link(const json::Value& value,
                                                          std::string_view path = {});

// Sends `body` to `route`, compares the confirmed link with `sent` byte for byte and opens
// `link`. Null once the handler has been started.
std::expected<json::Value, std::string> open_saved_link(
    const SidecarSupervisor& supervisor, platform::Opener& opener, std::string_view route,
    const json::Value& body, std::string_view sent, const SafeLink& link);

std::expected<json::Value, std::string> open_pm_chat_link(const SidecarSupervisor& supervisor,
                                                          platform::Opener& opener,
                                                          ThreadSegment thread_id,
                                                          std::string turn_id, std::string url);
std::expected<json::Value, std::string> open_resource_link(const SidecarSupervisor& supervisor,
                                                           platform::Opener& opener,
                                                           ResourceLinkRequest request);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::safe_links::commands

#pragma once

// The project's file library on the page: uploading, removing, opening and revealing a file, its
// published copy, its processing and its preview. The agent service owns every record and every
// byte and does every action on the user's files; each command here forwards one request and
// hands back the reply, checked against its record.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>

#include "json/strict_json.hpp"
#include "resources/contracts/contracts.hpp"
#include "resources/contracts/library.hpp"
#include "resources/contracts/processing.hpp"
#include "resources/preview_contract/preview_contract.hpp"
#include "resources/publication_contracts/publication_contracts.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "tasks/worktrees/forwarding/forwarding.hpp"

namespace caldermoss::resources::commands {

using sidecar::SidecarSupervisor;
// A resource id as one path segment. An empty id, "." or ".." would name another route, so the
// call is refused before anything is sent.
using ResourceSegment = task_worktrees::forwarding::Segment;

// The reply of the single form, or of one step of a chunked upload (`upload` given, as any JSON
// value other than null), passed on. Nothing in the request is checked here: the agent service
// holds every limit.
std::expected<json::Value, std::string> upload_resource_file(const SidecarSupervisor& supervisor,
                                                             std::optional<std::string> project_id,
                                                             std::string file_name,
                                                             std::optional<std::string> mime_type,
                                                             std::string contents_base64,
                                                             std::optional<json::Value> upload);
std::expected<contracts::ResourceDeleteResult, std::string> delete_resource_file(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id);
std::expected<contracts::ResourceOpenResult, std::string> open_resource_file(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id);
std::expected<contracts::ResourceRevealResult, std::string> reveal_resource_file(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id);

std::expected<publication_contracts::ResourcePublicationRevealResult, std::string>
reveal_published_resource_file(const SidecarSupervisor& supervisor, ResourceSegment resource_id);
std::expected<contracts::ResourceFileRecord, std::string> retry_resource_publication(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id);

std::expected<contracts::ResourceProcessingStatus, std::string> get_resource_processing_status(
    const SidecarSupervisor& supervisor);
std::expected<contracts::ResourceProcessorPreferences, std::string>
get_resource_processor_preferences(const SidecarSupervisor& supervisor);
// Answers what the agent service saved, not what was sent.
std::expected<contracts::ResourceProcessorPreferences, std::string>
save_resource_processor_preferences(
    const SidecarSupervisor& supervisor,
    contracts::ResourceProcessorProviderPreference default_provider);
std::expected<contracts::ResourceFileRecord, std::string> process_resource_file(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id,
    std::optional<contracts::ExternalAgentProviderId> provider);
std::expected<contracts::ResourceFileRecord, std::string> retry_resource_processing(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id,
    std::optional<contracts::ExternalAgentProviderId> provider);

std::expected<preview_contract::ResourceFilePreview, std::string> get_resource_file_preview(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id,
    std::optional<std::uint64_t> byte_limit, std::optional<std::string> encoding);

// Every command of the library, those of thumbnails and office previews included.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::resources::commands

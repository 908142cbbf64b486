/*
 * Ties the resource command names to their functions and hands the list out as a span. Besides the
 * file commands it takes in the thumbnail and Office preview commands, which live in modules of
 * their own, so the whole group is registered through one call.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "resources/commands/commands.hpp"
#include "resources/office_preview/office_preview.hpp"
#include "resources/thumbnail/thumbnail.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::resources::commands {
namespace {

using command_binding::bind;

// The names match the parameters by position, after the supervisor: `get_resource_file_preview`
// takes `resource_id`, `byte_limit` and `encoding`, so its names come in that order. Optional
// parameters are named as well, such as `provider` for processing. The array's length is deduced,
// so a new row needs no count changed.
constexpr std::array kBindings{
    bind<&upload_resource_file>("upload_resource_file",
                                {"projectId", "fileName", "mimeType", "contentsBase64", "upload"}),
    bind<&delete_resource_file>("delete_resource_file", {"resourceId"}),
    bind<&open_resource_file>("open_resource_file", {"resourceId"}),
    bind<&reveal_resource_file>("reveal_resource_file", {"resourceId"}),
    bind<&reveal_published_resource_file>("reveal_published_resource_file", {"resourceId"}),
    bind<&retry_resource_publication>("retry_resource_publication", {"resourceId"}),
    bind<&get_resource_processing_status>("get_resource_processing_status"),
    bind<&get_resource_processor_preferences>("get_resource_processor_preferences"),
    bind<&save_resource_processor_preferences>("save_resource_processor_preferences",
                                               {"defaultProvider"}),
    bind<&process_resource_file>("process_resource_file", {"resourceId", "provider"}),
    bind<&retry_resource_processing>("retry_resource_processing", {"resourceId", "provider"}),
    bind<&get_resource_file_preview>("get_resource_file_preview",
                                     {"resourceId", "byteLimit", "encoding"}),
    bind<&thumbnail::get_resource_thumbnail>(
        "get_resource_thumbnail",
        {"projectId", "resourceId", "threadId", "attachmentId", "sha256"}),
    bind<&office_preview::convert_resource_office_preview>(
        "convert_resource_office_preview", {"resourceId", "requestId", "expectedSha256"}),
    bind<&office_preview::cancel_resource_office_preview>("cancel_resource_office_preview",
                                                          {"requestId"}),
};

}  // namespace

// The span refers to an array with static storage, so callers may keep it for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::resources::commands

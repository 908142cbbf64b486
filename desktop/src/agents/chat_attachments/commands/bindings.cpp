/*
 * Ties the attachment commands' names to the functions that carry them out, in a table fixed at
 * compile time. The rest of the program sees it only through `bindings()`.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agents/chat_attachments/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::chat_attachments::commands {
namespace {

using command_binding::bind;

// The names in braces follow the function's parameters in order, leaving out the supervisor, which
// is no argument of the page. A parameter added, removed or moved in a command needs the same
// change here.
constexpr std::array kBindings{
    bind<&list_pm_chat_attachments>("list_pm_chat_attachments", {"threadId"}),
    bind<&upload_pm_chat_attachment>(
        "upload_pm_chat_attachment",
        {"threadId", "fileName", "mimeType", "contentsBase64", "upload"}),
    bind<&remove_pm_chat_attachment>("remove_pm_chat_attachment", {"threadId", "attachmentId"}),
    bind<&retry_pm_chat_attachment_preparation>("retry_pm_chat_attachment_preparation",
                                                {"threadId", "attachmentId"}),
    bind<&attach_pm_chat_project_resource>("attach_pm_chat_project_resource",
                                           {"threadId", "resourceId"}),
    bind<&share_pm_chat_attachments>(
        "share_pm_chat_attachments",
        {"threadId", "attachmentIds", "submissionId", "voiceSessionId"}),
    bind<&open_pm_chat_attachment>("open_pm_chat_attachment", {"threadId", "attachmentId"}),
    bind<&reveal_pm_chat_attachment>("reveal_pm_chat_attachment", {"threadId", "attachmentId"}),
    bind<&get_pm_chat_attachment_preview>(
        "get_pm_chat_attachment_preview",
        {"threadId", "attachmentId", "byteLimit", "encoding", "variant"}),
};

}  // namespace

// The span only views `kBindings`, which lives as long as the program, so a caller may keep it.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::chat_attachments::commands

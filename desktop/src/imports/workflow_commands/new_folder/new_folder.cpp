/*
 * Starts a new import from a folder picked in the dialog on the main window. choose_new drives it:
 * it checks the operation id, calls the picker it was given, posts the request for a new import,
 * and then hands the opened folder to the shared source flow through a picker that gives it out
 * once. pick_authorized is such a picker: it focuses the window, shows the dialog, turns the
 * answer into a local path and authorizes that path on the blocking pool. Nothing is posted before
 * a folder is picked and its name accepted, so a cancelled dialog leaves no import behind.
 */
#include "imports/workflow_commands/new_folder/new_folder.hpp"

#include <nlohmann/json.hpp>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "imports/source/selection/boundary/source_boundary.hpp"
#include "imports/source/selection/policy/source_selection_policy.hpp"
#include "imports/types/operation.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::workflow_commands::new_folder {
namespace {

using source_fault::SourceFault;

// Authorizing a picked folder reads a few directories; far longer means the disk does not answer.
constexpr std::chrono::seconds kAuthorizationWait{60};

// The value of one hex digit, so 'c' and 'C' both give 12. -1 marks any other character;
// local_path tests for it before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A local path from what the dialog gave: an absolute path, or a file URL of this machine.
std::optional<std::filesystem::path> local_path(const std::filesystem::path& picked) {
  const std::string& text = picked.native();
  constexpr std::string_view kFile = "file://";
  if (text.starts_with(kFile)) {
    std::string_view rest = std::string_view(text).substr(kFile.size());
    if (rest.starts_with("localhost/"))
      rest.remove_prefix(9);
    if (!rest.starts_with('/'))
      return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        // Both digits must lie inside the text. In "/a%2" the percent sign is at 2 and the size is
        // 4, so 4 >= 4 refuses it before the reads below would pass the end.
        if (i + 2 >= rest.size())
          return std::nullopt;
        const int hi = hex_value(rest[i + 1]);
        const int lo = hex_value(rest[i + 2]);
        if (hi < 0 || lo < 0)
          return std::nullopt;
        // "%20" gives 2 * 16 + 0 = 32, a space. The step of 2 then moves to the last digit, and
        // the loop's own increment goes past it.
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else if (rest[i] == '?' || rest[i] == '#') {
        // A bare '?' or '#' starts a query or fragment, which a folder path has no use for. A '#'
        // in a folder's name arrives as "%23" and is decoded above.
        return std::nullopt;
      } else {
        decoded.push_back(rest[i]);
      }
    }
    // "%00" decodes to a zero byte, where system calls end a path, so the folder opened could
    // differ from the one picked.
    if (decoded.find('\0') != std::string::npos)
      return std::nullopt;
    return std::filesystem::path(decoded);
  }
  // A relative path would depend on the working directory, and "://" points to a URL of another
  // scheme.
  if (!picked.is_absolute() || text.find("://") != std::string::npos)
    return std::nullopt;
  return picked;
}

// The code and next action chosen by selection_failure stay as they are; at most the message is
// replaced.
types::SafeError pick_failure(const SourceFault& fault) {
  types::SafeError error = source_selection_policy::selection_failure(fault);
  // Overlap with private data gets the sentence that says where the folder may not be.
  if (fault.kind() == SourceFault::Kind::UnsafePath)
    error.message = std::string(types::native_errors::kPrivateFolderRefused);
  return error;
}

}  // namespace

namespace {

namespace record = json::record;

// The one action word this input takes.
struct ChooseNewLocal {
  using type = std::string;
  // Any other word is a read error, after which update_project_import_workflow tries the same
  // argument as a workflow action.
  static record::Read<std::string> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(word, json::as_string(v, path));
    if (word != "choose_new_local")
      return std::unexpected(json::ReadError::invalid(std::string(path), "unknown variant"));
    return word;
  }
  static void write(const std::string& word, json::Value& out) { out = word; }
};

struct FreshFolderRequest {
  std::string action;
  std::string operation_id;
};
constexpr auto kFreshFolder = record::fields<FreshFolderRequest>(
    record::Options{.array_form = false, .located = true},
    record::required<ChooseNewLocal>("action", &FreshFolderRequest::action),
    record::required<record::Text>("operationId", &FreshFolderRequest::operation_id));

}  // namespace

std::expected<FreshFolderInput, json::ReadError> read_fresh_folder(const json::Value& value) {
  CALDERMOSS_TRY(request, record::read(kFreshFolder, value));
  return FreshFolderInput{std::move(request.operation_id)};
}

// Window and focus problems and a pick that is not local come back as plain text, a missing
// service or a failed authorization as a SafeError, and a dismissed dialog as NoFolder. The dialog
// is shown only once the window has taken focus.
PickOutcome pick_authorized(const platform::App& app) {
  auto window = app.get_webview_window("main");
  if (!window)
    return std::string(kNoMainWindow);
  if (!window->set_focus())
    return std::string(kNoFocus);
  auto dialogs = app.state<platform::Dialogs>();
  if (!dialogs)
    return pick_failure(SourceFault(SourceFault::Kind::DependencyUnavailable));
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::pick_folder;
  request.title = std::string(kDialogTitle);
  const platform::DialogAnswer answer = (*dialogs)->show(std::move(request));
  if (answer.cancelled || answer.paths.empty())
    return source_flow::NoFolder{};
  auto path = local_path(answer.paths.front());
  if (!path)
    return std::string(kNotLocal);
  auto pool = app.state<async_runtime::Runtime>();
  if (!pool)
    return pick_failure(SourceFault(SourceFault::Kind::DependencyUnavailable));
  // The policy is built afresh: what counts as private may have changed since the last pick.
  // Building it and opening the folder go through the disk, so they run on the blocking pool
  // rather than on the command's task.
  auto job = (*pool)->spawn(
      [places = source_selection_policy::native_locations(app),
       picked = *path]() -> std::expected<file_access::SourceDirectory, SourceFault> {
        CALDERMOSS_TRY(policy, source_selection_policy::native_policy(places));
        return policy.authorize(picked);
      });
  // The result has two layers: the outer one is empty when the join gave no result, such as after
  // the 60 seconds, and the inner one carries the fault met while building the policy or
  // authorizing the folder.
  auto folder =
      job.join(async_runtime::Deadline::after(async_runtime::steady_clock(), kAuthorizationWait));
  if (!folder)
    return pick_failure(SourceFault(SourceFault::Kind::DependencyUnavailable));
  if (!*folder)
    return pick_failure(folder->error());
  return source_flow::PickedFolder{std::move(**folder)};
}

std::expected<types::ImportResult<types::RequestReceipt>, std::string> request_folder_import(
    const exchange::Snapshot& snapshot, std::string_view operation_id) {
  json::Value body = json::Value::object();
  body["input"] = json::Value{{"sourceKind", "local_folder"}};
  body["operationId"] = std::string(operation_id);
  return exchange::post<types::RequestReceiptForm>(snapshot, exchange::kRequestPath, body);
}

ChooseOutcome choose_new(const FreshFolderInput& input, const exchange::Snapshot& snapshot,
                         source_registry::SourceSelections& selections,
                         const std::function<PickOutcome()>& pick) {
  // Checked before the picker runs, so a malformed id does not open a dialog.
  if (!safe_text::uuid(input.operation_id))
    return std::string(types::kImportInputNotAccepted);
  PickOutcome picked = pick();
  if (std::holds_alternative<source_flow::NoFolder>(picked))
    return NoChoice{};
  if (auto* text = std::get_if<std::string>(&picked))
    return std::move(*text);
  if (auto* refused = std::get_if<types::SafeError>(&picked))
    return std::move(*refused);
  auto& folder = std::get<source_flow::PickedFolder>(picked);
  // The name is tested before the request is posted; a later refusal would come when the new
  // import already exists.
  if (!source_boundary::label(folder.folder.path()))
    return types::SafeError{types::ErrorCode::invalid_input, std::string(kUnsupportedName),
                            types::NextAction::choose_source, std::nullopt};

  auto requested = request_folder_import(snapshot, input.operation_id);
  if (!requested)
    return std::move(requested.error());
  if (const types::SafeError* refused = requested->error())
    return *refused;
  const types::RequestReceipt& receipt = *requested->result();

  // The folder is already authorized: the flow commits it without asking again.
  auto given = std::make_shared<std::optional<source_flow::PickedFolder>>(std::move(folder));
  // std::function needs a copyable callable, so the folder sits behind a shared pointer that
  // copies of this picker share. The first call moves the folder out and empties the slot; a
  // further call gets NoFolder instead of a moved-from folder.
  const source_flow::FolderPicker hand_over = [given]() -> source_flow::PickOutcome {
    if (!*given)
      return source_flow::NoFolder{};
    source_flow::PickedFolder out = std::move(**given);
    given->reset();
    return out;
  };
  // The selection is made against the import and revision just received, under the same operation
  // id as the request.
  source_types::SelectionRequest request{{receipt.import_ref, input.operation_id, receipt.revision},
                                         std::nullopt};
  exchange::Broker broker(snapshot);
  source_flow::ChooseOutcome chosen = source_flow::choose(broker, selections, request, hand_over);
  if (auto* refused = std::get_if<types::SafeError>(&chosen))
    return std::move(*refused);
  if (auto* text = std::get_if<std::string>(&chosen))
    return std::move(*text);
  return Chosen{receipt.import_ref};
}

}  // namespace caldermoss::imports::workflow_commands::new_folder

#pragma once

// One attempt to set the source of an import: ask the agent service whether a selection may be
// made now, obtain the source (a GitHub address, a folder from the dialog, or the pick an earlier
// attempt of the same operation left in the registry), hold it under the operation's lease,
// commit it with the agent service and tell the registry how that went.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "imports/source/selection/policy/source_selection_policy.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "imports/source/types/source_types.hpp"
#include "imports/types/import_result.hpp"
#include "imports/types/safe_error.hpp"

namespace caldermoss::platform {
class App;
class Dialogs;
}  // namespace caldermoss::platform

namespace caldermoss::imports::source_flow {

using source_types::CommitInput;
using source_types::PendingSelection;
using source_types::SelectionReceipt;
using source_types::SelectionRequest;
using source_types::SourcePreflight;

inline constexpr std::string_view kUnconfirmed =
    "Source selection information could not be confirmed.";
inline constexpr std::string_view kChangedBeforeSelection =
    "This import changed before source selection. Refresh before continuing.";
inline constexpr std::string_view kSourceChanged = "This import source changed. Choose it again.";

// The two exchanges with the agent service. A message when the exchange itself failed.
class SelectionBroker {
 public:
  virtual ~SelectionBroker() = default;
  virtual std::expected<types::ImportResult<SourcePreflight>, std::string> prepare(
      const SelectionRequest& request) = 0;
  virtual std::expected<types::ImportResult<SelectionReceipt>, std::string> commit(
      const CommitInput& input) = 0;
};

// What the folder picker came back with.
struct PickedFolder {
  file_access::SourceDirectory folder;  // authorized by the pick policy
};
struct NoFolder {};  // the user closed the dialog
using PickOutcome = std::variant<PickedFolder, NoFolder, std::string, types::SafeError>;
using FolderPicker = std::function<PickOutcome()>;

// The end of an attempt: a success (with the receipt in force, or none when the dialog was
// closed), a failure to show, or a message.
struct Chosen {
  std::optional<SelectionReceipt> receipt;
};
using ChooseOutcome = std::variant<Chosen, types::SafeError, std::string>;

ChooseOutcome choose(SelectionBroker& broker, source_registry::SourceSelections& selections,
                     const SelectionRequest& request, const FolderPicker& picker);

// The pending selection of a pick: labelled by the folder's name, or by owner/name of the GitHub
// address. unsupported_name when no acceptable selection results; unavailable without an id.
std::expected<PendingSelection, source_registry::SelectionError> candidate(
    const SelectionRequest& request, std::uint64_t selection_revision,
    const std::optional<std::filesystem::path>& folder);

// The folder dialog with every pick authorized by the policy `policy` gives at that moment.
using PolicySource = std::function<
    std::expected<source_selection_policy::SourceSelectionPolicy, source_fault::SourceFault>()>;
FolderPicker dialog_picker(std::shared_ptr<platform::Dialogs> dialogs, PolicySource policy);
// The same over the running application's dialogs and its native policy.
FolderPicker app_picker(const platform::App& app);

}  // namespace caldermoss::imports::source_flow

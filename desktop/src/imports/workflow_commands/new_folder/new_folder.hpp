#pragma once

// A fresh import from a folder the user picks: the folder dialog on the main window, the check
// that the folder may be imported, the new import at the agent service, and the source choice
// that commits the folder to it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "imports/source/selection/registry/source_registry.hpp"
#include "imports/source/steps/flow/source_flow.hpp"
#include "imports/types/import_result.hpp"
#include "imports/types/safe_error.hpp"
#include "imports/types/status_view.hpp"
#include "imports/workflow_commands/exchange/exchange.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::platform {
class App;
}

namespace caldermoss::imports::workflow_commands::new_folder {

inline constexpr std::string_view kNoMainWindow =
    "Open the main Forvale window to choose a project folder.";
inline constexpr std::string_view kNoFocus =
    "Focus the main Forvale window and try choosing a project folder again.";
inline constexpr std::string_view kNotLocal = "Choose a local project folder.";
inline constexpr std::string_view kUnsupportedName =
    "Choose a folder or repository with a supported name.";
inline constexpr std::string_view kDialogTitle = "Choose existing project folder";

struct FreshFolderInput {
  std::string operation_id;  // the only action word is "choose_new_local"
};

// Exactly {"action":"choose_new_local","operationId":text}.
std::expected<FreshFolderInput, json::ReadError> read_fresh_folder(const json::Value& value);

// The folder dialog on the main window and the check of the pick. A plain text is a command
// error; a SafeError an envelope failure.
using PickOutcome = source_flow::PickOutcome;
PickOutcome pick_authorized(const platform::App& app);

// POST /project-imports/request for a local folder; nothing of the folder is sent.
std::expected<types::ImportResult<types::RequestReceipt>, std::string> request_folder_import(
    const exchange::Snapshot& snapshot, std::string_view operation_id);

// What the branch ends with: no folder chosen (nothing was sent), or the new import whose view
// the caller reads next; otherwise an envelope failure or a command error.
struct NoChoice {};
struct Chosen {
  std::string import_ref;
};
using ChooseOutcome = std::variant<NoChoice, Chosen, types::SafeError, std::string>;

// `pick` stands for pick_authorized; tests hand in their own.
ChooseOutcome choose_new(const FreshFolderInput& input, const exchange::Snapshot& snapshot,
                         source_registry::SourceSelections& selections,
                         const std::function<PickOutcome()>& pick);

}  // namespace caldermoss::imports::workflow_commands::new_folder

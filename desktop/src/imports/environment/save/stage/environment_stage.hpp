#pragma once

// Staging a save's values in the vault. The binding ties the stage to exactly one state of the
// import, so values staged for one request can never be committed or reported for another: every
// later step reads it back from the vault and compares it with what the agent service reports.

#include <expected>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "imports/environment/input/environment_input.hpp"
#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/selection/environment_selection.hpp"
#include "imports/environment/view/environment_view.hpp"
#include "json/strict_json.hpp"
#include "secret_vault/import_types.hpp"

namespace caldermoss::imports::environment_stage {

using environment_input::NativeSave;
using environment_input::SaveInput;
using environment_private::EnvironmentAuthority;
using environment_private::NativeEnvironmentKey;
using environment_private::NativeSaveIntent;
using environment_types::EnvironmentFile;

inline constexpr std::size_t kMaxStagedBytes = std::size_t{8} << 20;

struct StageBinding {
  EnvironmentAuthority authority;
  SaveInput input;
  std::vector<EnvironmentFile> files;
  std::vector<NativeEnvironmentKey> keys;
  std::string snapshot_proof_ref;
  std::string selection_digest;
  std::string native_submission_ref;

  secret_vault::ImportEnvironmentScope scope() const;
  // Made for exactly the save the intent records.
  bool matches(const NativeSaveIntent& intent) const;
  friend bool operator==(const StageBinding&, const StageBinding&) = default;
};

// Compact, members in declaration order.
std::expected<std::string, json::WriteError> write_binding(const StageBinding& binding);
// An object of exactly the seven members, or the array of their values; nothing after it.
std::expected<StageBinding, json::ReadError> read_binding(std::string_view text);

secret_vault::ImportEnvironmentScope scope(const NativeSaveIntent& intent);

struct Staged {
  secret_vault::ImportEnvironmentStage stage;
  StageBinding binding;
};

// Builds the stage of a save from the agent service's view, the user's input and the held
// selection (if any). Does no input or output; every refusal is the environment message.
std::expected<Staged, std::string> stage(EnvironmentAuthority authority,
                                         const environment_view::EnvironmentView& view,
                                         NativeSave save, std::stop_token cancelled,
                                         const environment_selection::Selection* held);

}  // namespace caldermoss::imports::environment_stage

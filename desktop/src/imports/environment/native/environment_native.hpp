#pragma once

// What the application keeps of environment imports between commands, in memory only: the files
// the user chose for each import (with their values), one stop source per import, and the
// gate every environment command enters. A restart forgets all of it; whatever the vault still
// holds staged is then revoked before any command may run.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission/admission.hpp"
#include "async_runtime/clock.hpp"
#include "imports/environment/save/stage/environment_stage.hpp"
#include "imports/environment/selection/environment_selection.hpp"
#include "imports/environment/view/environment_view.hpp"
#include "imports/types/import_result.hpp"
#include "secret/secret_buffer.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::imports::environment_native {

using environment_private::EnvironmentAuthority;
using environment_selection::Selection;
using environment_types::EnvironmentConfiguration;
using environment_view::EnvironmentView;

inline constexpr std::size_t kMaxImports = 64;
inline constexpr std::string_view kReviewSelectedText =
    "Review the selected environment files to use their contents. Saved values and manual entry "
    "are available.";
inline constexpr std::string_view kChooseAgainText =
    "Choose environment files again to use their contents. Saved values and manual entry are "
    "available.";

// An import's stop source as a command holds it: while a copy is alive the import's slot is in
// use and is not pruned. Commands hand its token on to the work they run.
using ImportStop = std::shared_ptr<std::stop_source>;

// Whether a requirement outside the view's request still takes a value from the selection's
// files, so the selection must stay.
bool has_unconsumed_file_peer(const Selection& selection, const EnvironmentView& view);

class NativeImportEnvironment {
 public:
  explicit NativeImportEnvironment(secret_vault_handle::SecretVault vault);
  static std::shared_ptr<NativeImportEnvironment> create(secret_vault_handle::SecretVault vault);

  const secret_vault_handle::SecretVault& vault() const { return vault_; }

  // One environment command begins: the lease lowers the count when dropped.
  std::expected<admission::InFlightCounter, std::string> enter();
  std::uint64_t in_flight() const { return in_flight_->load(std::memory_order_acquire); }
  const std::shared_ptr<admission::NativeAdmission>& admission() const { return admission_; }

  // Start-up: staged values a crashed run left behind are revoked; only then is work admitted.
  // A vault that did not open, or refused the revocation, keeps the service closed for the run.
  std::expected<void, std::string> recover_staged();
  // One import stops for the rest of the run: its stop is requested (also when it never had a
  // source), its selection dropped and whatever it staged in the vault revoked. The stop and the
  // dropped selection stay so when the revocation fails.
  std::expected<void, std::string> suspend_import(std::string_view import_ref);
  // Revokes the values still staged for one import, through the vault's gate.
  std::expected<void, std::string> revoke_import(std::string_view import_ref);
  // Exit and the agent service's update shutdown: closes the service for good, stops every import,
  // drops every selection and revokes every staged import past the vault's closed gate, waiting
  // for the vault at most until `deadline`.
  std::expected<void, std::string> revoke_all(
      const async_runtime::Deadline& deadline = async_runtime::Deadline::never(),
      std::stop_token stop = {});
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  // The import's stop source; refused before recovery, while closing, when its stop was
  // requested, or when 64 imports hold one that is still in use.
  std::expected<ImportStop, std::string> token(const EnvironmentAuthority& authority);
  // Holds the selection for its import, replacing an earlier one.
  std::expected<void, std::string> retain(Selection selection, std::stop_token stop);
  std::expected<void, std::string> clear(std::string_view import_ref);
  // Drops the held selection only when it is still the one of `selection_ref`.
  std::expected<void, std::string> drop_inspection(std::string_view import_ref,
                                                   std::string_view selection_ref);
  // (path, label) of the held files, in precedence order; with `file_refs`, exactly those.
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> selected_files(
      const EnvironmentAuthority& authority, const EnvironmentConfiguration* configuration,
      const std::vector<std::string>* file_refs);
  // What the view may promise of files: an inspection the application no longer holds is
  // removed, and a configuration that relies on such files gets a blocker.
  std::expected<types::ImportResult<EnvironmentView>, std::string> project_view(
      types::ImportResult<EnvironmentView> result);

  // The stage of a save, its file values taken from the import's held selection.
  std::expected<environment_stage::Staged, std::string> stage(EnvironmentAuthority authority,
                                                              const EnvironmentView& view,
                                                              environment_input::NativeSave save,
                                                              std::stop_token stop);

  // Whether a selection is held for the import (for the flow's own checks).
  bool holds(std::string_view import_ref);

  // The value a held file gives `key` (its first entry of that exact name), with the file's
  // proof, for showing it: only from a selection made for the authority's source and agent
  // service, and never for a key the inspection marked invalid.
  std::expected<std::pair<environment_selection::FileProof, secret::SecretString>, std::string>
  selected_value(const EnvironmentAuthority& authority, std::string_view file_ref,
                 std::string_view key);

  // After a resumed request was settled: drops the import's selection, unless it was made for
  // another state or a requirement outside the settled request still reads from its files.
  std::expected<void, std::string> finish_selection(const EnvironmentAuthority& authority,
                                                    const EnvironmentView& view);

 private:
  secret_vault_handle::SecretVault vault_;
  std::mutex selections_mutex_;
  std::map<std::string, Selection, std::less<>> selections_;
  std::mutex tokens_mutex_;
  std::map<std::string, ImportStop, std::less<>> tokens_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> closing_{false};
  admission::InFlightCounter in_flight_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<admission::NativeAdmission> admission_ = admission::NativeAdmission::create();
};

}  // namespace caldermoss::imports::environment_native

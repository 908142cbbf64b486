#pragma once

// The journal the runtime store replaces version directories through: the repair journal, the
// use receipts of freshly placed versions and the pending retirement of repair backups.

#include <memory>

#include "runtime/store/store.hpp"

namespace caldermoss::runtime::repair_journal {

using error::RuntimeSetupError;

class RepairJournal final : public store::ReplacementJournal {
 public:
  std::expected<bool, RuntimeSetupError> recover(const store::RuntimeStore& store,
                                                 std::string_view key) override;
  std::expected<std::unique_ptr<store::ReplacementSlot>, RuntimeSetupError> begin(
      const store::RuntimeStore& store, std::string_view key, const std::filesystem::path& version,
      const std::filesystem::path& staged) override;
  std::expected<void, RuntimeSetupError> record_unused_runtime(
      const store::RuntimeStore& store, std::string_view key,
      const std::filesystem::path& version) override;
  std::expected<bool, RuntimeSetupError> has_pending_retirement(const store::RuntimeStore& store,
                                                                std::string_view key) override;
};

std::unique_ptr<store::ReplacementJournal> make_repair_journal();

}  // namespace caldermoss::runtime::repair_journal

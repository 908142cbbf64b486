#pragma once

// The steps of one utility action over the services it uses. The program runs them over the
// real services (System); tests replace the ones they need to steer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "checks/checks.hpp"
#include "handoff/handoff.hpp"
#include "maintenance/plan/plan.hpp"

namespace caldermoss::utility::core {

class Environment {
 public:
  virtual ~Environment() = default;

  virtual bool test_profile() = 0;
  // Builds the maintenance profile of the application and keeps it for clean(); its data
  // directory.
  virtual std::expected<std::filesystem::path, std::string> profile() = 0;
  // As root, the user whose home (or data folder) this is when it is another user's.
  virtual std::optional<std::string> another_users_home(const std::filesystem::path& data_dir) = 0;
  virtual std::optional<std::filesystem::path> own_executable() = 0;
  virtual std::optional<std::filesystem::path> home() = 0;
  // The Applications folder of the test install root that `executable` runs from.
  virtual std::expected<std::filesystem::path, std::string> test_applications(
      const std::filesystem::path& executable, const std::filesystem::path& data_dir) = 0;
  virtual std::expected<std::optional<checks::AppLocation>, std::string> find(
      std::span<const std::filesystem::path> candidates) = 0;
  virtual std::expected<bool, std::string> directory(const std::filesystem::path& path) = 0;
  virtual std::expected<checks::VerifiedApp, std::string> verify(
      const std::filesystem::path& bundle) = 0;
  // Whether the library lease could be taken, which means no copy of `app` holds the library;
  // it is let go again at once.
  virtual std::expected<bool, std::string> lease_free(const std::filesystem::path& data_dir) = 0;
  // Whether a copy of `app` holds the data folder's claim now; otherwise why that cannot be told.
  virtual std::expected<bool, std::string> copy_runs(const std::filesystem::path& data_dir) = 0;
  // Why the library lease is held where no copy holds the claim (another program, or another
  // maintenance run).
  virtual std::string library_holder(const std::filesystem::path& data_dir) = 0;
  // Once a copy has quit: fails while a copy holds the claim (the quit text), or while a start
  // that waited on that copy has yet to come up or end.
  virtual std::expected<void, std::string> no_start_waits(
      const std::filesystem::path& data_dir) = 0;
  // Asks the running copy to save and quit, launching the verified `bin/app`.
  virtual std::expected<handoff::Handed, std::string> save_for_uninstall(
      const std::filesystem::path& data_dir, const checks::VerifiedApp& app) = 0;
  // What an uninstall left in the data directory besides what it keeps on purpose.
  virtual std::expected<maintenance::plan::Cleaned, std::string> clean(
      maintenance::Action action, const std::optional<std::filesystem::path>& bundle) = 0;
  virtual std::expected<void, std::string> trash(const std::filesystem::path& bundle) = 0;
};

// The real services.
class System : public Environment {
 public:
  bool test_profile() override;
  std::expected<std::filesystem::path, std::string> profile() override;
  std::optional<std::string> another_users_home(const std::filesystem::path& data_dir) override;
  std::optional<std::filesystem::path> own_executable() override;
  std::optional<std::filesystem::path> home() override;
  std::expected<std::filesystem::path, std::string> test_applications(
      const std::filesystem::path& executable, const std::filesystem::path& data_dir) override;
  std::expected<std::optional<checks::AppLocation>, std::string> find(
      std::span<const std::filesystem::path> candidates) override;
  std::expected<bool, std::string> directory(const std::filesystem::path& path) override;
  std::expected<checks::VerifiedApp, std::string> verify(
      const std::filesystem::path& bundle) override;
  std::expected<bool, std::string> lease_free(const std::filesystem::path& data_dir) override;
  std::expected<bool, std::string> copy_runs(const std::filesystem::path& data_dir) override;
  std::string library_holder(const std::filesystem::path& data_dir) override;
  std::expected<void, std::string> no_start_waits(const std::filesystem::path& data_dir) override;
  std::expected<handoff::Handed, std::string> save_for_uninstall(
      const std::filesystem::path& data_dir, const checks::VerifiedApp& app) override;
  std::expected<maintenance::plan::Cleaned, std::string> clean(
      maintenance::Action action, const std::optional<std::filesystem::path>& bundle) override;
  std::expected<void, std::string> trash(const std::filesystem::path& bundle) override;

 private:
  std::optional<maintenance::plan::Profile> profile_;
};

struct Outcome {
  std::string message;
  bool success = false;
};

// One action to its end: the sentence for the user and whether it completed.
Outcome run(std::int32_t action, bool app_running, Environment& environment);

}  // namespace caldermoss::utility::core

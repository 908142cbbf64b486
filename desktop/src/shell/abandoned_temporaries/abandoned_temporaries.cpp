#include "shell/abandoned_temporaries/abandoned_temporaries.hpp"

#include <array>
#include <string>
#include <string_view>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "imports/process/jobs/process_jobs.hpp"
#include "log/log.hpp"
#include "maintenance/running/running.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "runtime/store/state_file/state_file.hpp"
#include "runtime/store/store.hpp"
#include "shell/helper_modes/helper_modes.hpp"

namespace caldermoss::abandoned_temporaries {

std::vector<owned_files::TemporaryArea> areas(const std::filesystem::path& data_directory) {
  std::vector<owned_files::TemporaryArea> out;
  // State files, runtime-use receipts and repair-journal/<key>/<slot>; versions and staging
  // hold runtime trees.
  const runtime::store::RuntimeStore store(data_directory);
  out.push_back({store.root(), 3, {"versions", "staging"}});
  // One directory per Docker job; its payload is the project's own files.
  out.push_back({data_directory / previews::docker_registry::kRootName, 1, {}});
  // <marker>/payload/guards/<child>, and claims/<job>; home and tmp belong to the commands.
  out.push_back({imports::process_jobs::NativeImportProcessJobs::processes_root_in(data_directory),
                 4,
                 {"home", "tmp", "command-environment"}});
  return out;
}

bool held_off() {
  // No other copy runs on this folder (this one holds its claim), but a guard child or a Docker
  // owner that an earlier run left may still be writing one of these, and no helper of `app`
  // shows its open files to the rest of its user's processes.
  static constexpr std::array<std::string_view, 2> kWriters = {
      helper_modes::kProjectImportProcessGuard, helper_modes::kPreviewDockerOwner};
  return maintenance::running::hidden_helper_runs(kWriters);
}

owned_files::AbandonedSweep sweep(const std::filesystem::path& data_directory) {
  static constexpr std::array<owned_files::TemporaryNameTest, 2> kNames = {
      owned_files::temporary_name, runtime::state_file::temporary_name};
  const auto where = areas(data_directory);
  // What this run writes, such as the runtime status its set-up is writing now, is its own.
  return owned_files::remove_abandoned_temporaries(where, kNames, owned_files::process_start(),
                                                   held_off);
}

void sweep_in_background(platform::App& app) {
  auto data_directory = app.path().app_data_dir();
  auto runtime = app.state<async_runtime::Runtime>();
  if (!data_directory || !runtime)
    return;
  (*runtime)->spawn([directory = *data_directory] {
    if (const std::size_t removed = sweep(directory).removed)
      log::info("removed {} temporary files of interrupted writes", removed);
  });
}

}  // namespace caldermoss::abandoned_temporaries

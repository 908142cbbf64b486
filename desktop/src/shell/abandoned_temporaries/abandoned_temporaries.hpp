#pragma once

// A write killed half-way leaves its temporary file behind. Each start removes those of our own
// record writers from the directories where they keep records, once nobody holds them open.

#include <filesystem>
#include <vector>

#include "owned_files/owned_files.hpp"

namespace caldermoss::platform {
class App;
}

namespace caldermoss::abandoned_temporaries {

// The record directories under the data directory, each without the content trees it holds
// (runtime versions, payloads and command homes are not ours to clean).
std::vector<owned_files::TemporaryArea> areas(const std::filesystem::path& data_directory);

// Whether a guard child or a Docker owner of this user runs that hides its open files from this
// process: what it may still be writing cannot be shown to be free, so the sweep waits for a
// start without one.
bool held_off();

// Removes the abandoned temporary files of the application's data directory, leaving those made
// since this process started and those another process has open, which the kernel tells per file
// where the file system keeps leases. Elsewhere the open files of other processes are read, and
// nothing is removed while held_off(), which is asked only then.
owned_files::AbandonedSweep sweep(const std::filesystem::path& data_directory);

// The same, as a task of the application's runtime, so that start-up does not wait for it.
void sweep_in_background(platform::App& app);

}  // namespace caldermoss::abandoned_temporaries

#pragma once

// Removes a staged runtime copy that an update no longer needs, only once it is known to be
// nothing but that copy.

#include <atomic>
#include <filesystem>

#include "runtime_setup/candidates/candidates.hpp"

namespace caldermoss::runtime_setup::discard {

// Success when there is nothing to remove; under the install lock.
candidates::Result<void> discard_verified(const std::filesystem::path& app_data_directory,
                                          const candidates::AppRuntimeRequirement& requirement,
                                          const candidates::VerifiedManifest& manifest,
                                          const std::atomic<bool>& cancelled,
                                          const candidates::Deadline& deadline);

}  // namespace caldermoss::runtime_setup::discard

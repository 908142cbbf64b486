#pragma once

// Removes a staged runtime copy that an update no longer needs, only once it is known to be
// nothing but that copy.

#include <filesystem>
#include <stop_token>

#include "runtime/installer/candidates/candidates.hpp"

namespace caldermoss::runtime::discard {

// Success when there is nothing to remove; under the install lock.
candidates::Result<void> discard_verified(const std::filesystem::path& app_data_directory,
                                          const candidates::AppRuntimeRequirement& requirement,
                                          const candidates::VerifiedManifest& manifest,
                                          std::stop_token cancelled,
                                          const candidates::Deadline& deadline);

}  // namespace caldermoss::runtime::discard

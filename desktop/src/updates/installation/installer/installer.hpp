#pragma once

// The staged updater archive as a verified application image. The image is a private copy held
// in a sealed memory file, mapped read-only: once verified nothing can change it, not even
// another process of the same user through /proc, as a file in a directory would allow.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>

#include "async_runtime/clock.hpp"
#include "runtime/update/error/error.hpp"
#include "updater/updater.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"

namespace caldermoss::updates::installer {

using catalog::ReleaseBinding;
using catalog::VerifiedRelease;
using error::UpdateError;
using platform::updater::Update;
using staging_paths::OwnedStage;

inline constexpr std::uint64_t kSpaceMargin = 1'048'576;
inline constexpr std::chrono::seconds kCopyLimit{1800};

struct LoadOptions {
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  std::function<std::expected<std::uint64_t, UpdateError>()> unix_now = catalog::unix_now;
  // Free bytes where the stages are; statvfs of "app-updates/staging" unless a test says.
  std::function<std::expected<std::uint64_t, UpdateError>(const std::filesystem::path&)> free_space;
};

class VerifiedApp {
 public:
  // Copies the stage's "updater.bin" into a sealed private copy while hashing it, and keeps it
  // only when size, digest and the updater's signature all hold.
  static std::expected<VerifiedApp, UpdateError> load(const OwnedStage& stage,
                                                      const VerifiedRelease& release,
                                                      const Update& update,
                                                      std::stop_token cancelled,
                                                      const LoadOptions& options = {});

  VerifiedApp(VerifiedApp&& other) noexcept;
  VerifiedApp& operator=(VerifiedApp&& other) noexcept;
  VerifiedApp(const VerifiedApp&) = delete;
  VerifiedApp& operator=(const VerifiedApp&) = delete;
  ~VerifiedApp();

  const ReleaseBinding& binding() const { return binding_; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }

  // The image, the release and the update still describe one and the same archive, inside the
  // release's validity window.
  std::expected<void, UpdateError> validate_metadata(
      const VerifiedRelease& release, const Update& update,
      const std::function<std::expected<std::uint64_t, UpdateError>()>& unix_now =
          catalog::unix_now) const;
  // validate_metadata and the updater's signature check of the bytes.
  std::expected<void, UpdateError> verify_official(
      const VerifiedRelease& release, const Update& update,
      const std::function<std::expected<std::uint64_t, UpdateError>()>& unix_now =
          catalog::unix_now) const;
  // Installs the image through the updater. A signature fault is UPDATE_SIGNATURE_INVALID and
  // installs nothing; any other failure may have replaced part of the installation:
  // UPDATE_INSTALLER_RECOVERY_REQUIRED.
  static std::expected<void, UpdateError> install(
      VerifiedApp app, const VerifiedRelease& release, const Update& update,
      const std::function<std::expected<std::uint64_t, UpdateError>()>& unix_now =
          catalog::unix_now);

 private:
  VerifiedApp(ReleaseBinding binding, const std::byte* data, std::size_t size)
      : binding_(std::move(binding)), data_(data), size_(size) {}
  void release_mapping();

  ReleaseBinding binding_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace caldermoss::updates::installer

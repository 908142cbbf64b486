/*
 * Measures whether an update fits on the disk. reserve_installation asks for the free space beside
 * the root, adds up the installed files and the margin, and lets the archive's unpacked size use
 * only what remains. Sums that would overflow count as too little space, and the long steps share
 * the caller's stop token and clock.
 */
#include "updates/installation/disk/update_disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "result/try.hpp"
#include "updates/installation/installer/extraction/installer_extraction.hpp"

namespace caldermoss::updates::update_disk {
namespace {

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// Tests before adding, so on overflow it returns false and leaves the total unchanged.
bool add(std::uint64_t& total, std::uint64_t more) {
  if (more > std::numeric_limits<std::uint64_t>::max() - total)
    return false;
  total += more;
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::expected<std::uint64_t, UpdateError> free_space(const std::filesystem::path& directory) {
  struct statvfs st {};
  if (::statvfs(directory.c_str(), &st) != 0)
    return fail(UpdateError::storage_failed);
  const auto fragment = static_cast<std::uint64_t>(st.f_frsize);
  const auto blocks = static_cast<std::uint64_t>(st.f_bavail);
  // The division finds an overflow before the product is formed; such a size is reported as the
  // largest number. Normally 4096-byte fragments and 1000 blocks give 4,096,000 bytes.
  if (fragment != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / fragment)
    return std::numeric_limits<std::uint64_t>::max();
  return fragment * blocks;
}

std::expected<std::uint64_t, UpdateError> available_install_space(const Installation& at) {
  if (at.root.empty() || !at.root.is_absolute())
    return fail(UpdateError::storage_failed);
  const auto holder = at.root.parent_path();
  std::error_code ec;
  if (holder.empty() || !std::filesystem::is_directory(holder, ec))
    return fail(UpdateError::stage_invalid);
  // The probe gets the parent, which must already exist: for /opt/app that is /opt.
  return at.probe(holder);
}

std::expected<std::uint64_t, UpdateError> installed_bytes(const std::filesystem::path& root,
                                                          std::stop_token cancelled,
                                                          const async_runtime::Clock& clock) {
  const auto deadline = clock.now() + kMeasureLimit;
  const auto check = [&]() -> std::expected<void, UpdateError> {
    if (cancelled.stop_requested())
      return fail(UpdateError::cancelled);
    if (clock.now() >= deadline)
      return fail(UpdateError::deadline_exceeded);
    return {};
  };
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  // An explicit stack replaces recursion, so deep trees do not use up the call stack, and each
  // directory is closed before the next is opened.
  std::vector<std::filesystem::path> pending{root};
  while (!pending.empty()) {
    const auto path = std::move(pending.back());
    pending.pop_back();
    CALDERMOSS_CHECK(check());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return fail(UpdateError::storage_failed);
    if (S_ISLNK(st.st_mode))
      continue;
    if (S_ISREG(st.st_mode)) {
      if (!add(total, static_cast<std::uint64_t>(st.st_size)))
        return fail(UpdateError::disk_insufficient);
      continue;
    }
    // Sockets, pipes and devices have no place in an installation, so one of them fails the whole
    // measurement.
    if (!S_ISDIR(st.st_mode))
      return fail(UpdateError::stage_invalid);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir)
      return fail(UpdateError::storage_failed);
    for (;;) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0)
          return fail(UpdateError::storage_failed);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      if (++entries > kMaxEntries)
        return fail(UpdateError::stage_invalid);
      CALDERMOSS_CHECK(check());
      pending.push_back(path / name);
    }
  }
  return total;
}

std::expected<std::uint64_t, UpdateError> reserve_installation(const Installation& at,
                                                               std::span<const std::byte> archive,
                                                               std::stop_token cancelled) {
  CALDERMOSS_TRY(available, available_install_space(at));
  CALDERMOSS_TRY(current, installed_bytes(at.root, cancelled, *at.clock));
  std::uint64_t needed = current;
  // This test must come before available - needed, which would wrap around if needed were larger.
  // With 1,000,000,000 bytes available and 400,000,000 installed, needed is 668,435,456 and the
  // archive may unpack to 331,564,544.
  if (!add(needed, kSafetyMargin) || needed > available)
    return fail(UpdateError::disk_insufficient);
  CALDERMOSS_TRY(unpacked, installer_extraction::expanded_bytes(archive, cancelled,
                                                                available - needed, *at.clock));
  if (!add(needed, unpacked) || needed > available)
    return fail(UpdateError::disk_insufficient);
  return needed;
}

}  // namespace caldermoss::updates::update_disk

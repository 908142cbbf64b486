/*
 * Turns the staged updater file into a checked, read-only memory image and hands that image to the
 * updater. Loading streams the file once, hashing and copying the same buffers into a memory file,
 * then seals the copy, maps it and verifies the signature over the mapped bytes. The mapping has a
 * single owner that moves with the object and unmaps it on destruction. The release's validity
 * window is tested again at each stage, because the copy may take long and installation may come
 * later.
 */
#include "updates/installation/installer/installer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "digest/digest.hpp"
#include "result/try.hpp"
#include "secret_vault/filesystem.hpp"
#include "unique_fd/unique_fd.hpp"
#include "updates/installation/disk/update_disk.hpp"

namespace caldermoss::updates::installer {
namespace {

using unique_fd::UniqueFd;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// Asks for the time anew on each call, so repeated checks see time pass. A failure to get the time
// is passed on as it is.
std::expected<void, UpdateError> in_window(
    const VerifiedRelease& release,
    const std::function<std::expected<std::uint64_t, UpdateError>()>& unix_now) {
  CALDERMOSS_TRY(now, unix_now());
  if (!release.valid_at(now))
    return fail(UpdateError::expired);
  return {};
}

// write may take fewer bytes than asked, so the rest is sent again from where it stopped. An
// interrupted call wrote nothing and is simply repeated.
bool write_all(int fd, const std::byte* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The source is left with a null pointer and size 0, so its destructor unmaps nothing and the
// mapping keeps one owner.
VerifiedApp::VerifiedApp(VerifiedApp&& other) noexcept
    : binding_(std::move(other.binding_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// The mapping held so far must go before its pointer is overwritten, or it would leak. The self
// test keeps an object from unmapping the image it is about to keep.
VerifiedApp& VerifiedApp::operator=(VerifiedApp&& other) noexcept {
  if (this != &other) {
    release_mapping();
    binding_ = std::move(other.binding_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

VerifiedApp::~VerifiedApp() {
  release_mapping();
}

// Clearing both fields makes a second call harmless.
void VerifiedApp::release_mapping() {
  if (data_ != nullptr)
    ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

std::expected<VerifiedApp, UpdateError> VerifiedApp::load(const OwnedStage& stage,
                                                          const VerifiedRelease& release,
                                                          const Update& update,
                                                          std::stop_token cancelled,
                                                          const LoadOptions& options) {
  // The cheap checks come first, so an expired release or a bad stage costs no copying.
  CALDERMOSS_CHECK(in_window(release, options.unix_now));
  CALDERMOSS_CHECK(stage.validate());
  CALDERMOSS_TRY(staged,
                 stage.open_file(staging_paths::file_name(catalog::ArtifactKind::updater), false));
  const auto artifact = release.artifact(catalog::ArtifactKind::updater);
  struct stat st {};
  // Taken from the open handle, so the size belongs to the file that is read below even if the
  // name is changed meanwhile.
  if (::fstat(staged.get(), &st) != 0)
    return fail(UpdateError::stage_invalid);
  if (static_cast<std::uint64_t>(st.st_size) != artifact.size)
    return fail(UpdateError::artifact_invalid);
  // mmap refuses a length of 0, and the size must fit size_t to be mapped at all.
  if (artifact.size == 0 || artifact.size > std::numeric_limits<std::size_t>::max())
    return fail(UpdateError::artifact_invalid);

  const auto stages = stage.path().parent_path();
  if (stages.empty() || !secret_vault::filesystem::platform::validate_private_path(stages, true))
    return fail(UpdateError::stage_invalid);
  const auto probe = options.free_space ? options.free_space : update_disk::free_space;
  CALDERMOSS_TRY(available, probe(stages));
  // The sum stops at the largest value instead of wrapping to a small one that would pass. An
  // artifact of 10,000,000 bytes needs 11,048,576 free.
  const std::uint64_t needed =
      artifact.size > std::numeric_limits<std::uint64_t>::max() - kSpaceMargin
          ? std::numeric_limits<std::uint64_t>::max()
          : artifact.size + kSpaceMargin;
  if (available < needed)
    return fail(UpdateError::disk_insufficient);

  // Without MFD_ALLOW_SEALING the seals added below would be refused.
  UniqueFd copy(::memfd_create("caldermoss-updater", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy)
    return fail(UpdateError::storage_failed);

  // The clock pointer is used without a test, so options must carry a non-null one.
  const auto& clock = *options.clock;
  const auto deadline = clock.now() + kCopyLimit;
  digest::Sha256 sha;
  std::array<std::byte, 65536> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    if (cancelled.stop_requested())
      return fail(UpdateError::cancelled);
    if (clock.now() >= deadline)
      return fail(UpdateError::deadline_exceeded);
    const ssize_t n = ::read(staged.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(UpdateError::artifact_invalid);
    }
    if (n == 0)
      break;
    const auto got = static_cast<std::uint64_t>(n);
    // total never exceeds the expected size, so the subtraction can't wrap. With an expected
    // 100000 bytes and 65536 already read, at most 34464 more are taken, which also stops a file
    // that grows during the copy.
    if (got > artifact.size - total)
      return fail(UpdateError::artifact_invalid);
    total += got;
    // The same buffer is hashed and then written, so the digest describes the copy and not a
    // second read of the file.
    sha.update(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
    if (!write_all(copy.get(), buffer.data(), static_cast<std::size_t>(n)))
      return fail(UpdateError::storage_failed);
  }
  const auto finished = sha.finish();
  if (!finished)
    return fail(UpdateError::storage_failed);
  // The loop refused excess bytes, so a differing total here means the file ended early.
  if (total != artifact.size || digest::hex(*finished) != artifact.sha256)
    return fail(UpdateError::artifact_invalid);
  staged.reset();

  if (::fsync(copy.get()) != 0)
    return fail(UpdateError::storage_failed);
  // Sealed, the copy can no longer be written, grown or shrunk by anyone, this process included.
  constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  // The kernel refuses F_SEAL_WRITE while a writable shared mapping exists; the copy was filled
  // through write, so this code has made none. F_SEAL_SEAL then fixes the set of seals itself.
  if (::fcntl(copy.get(), F_ADD_SEALS, kSeals) != 0 ||
      (::fcntl(copy.get(), F_GET_SEALS) & kSeals) != kSeals)
    return fail(UpdateError::stage_invalid);
  // Copying may take up to kCopyLimit, so the stage and the validity window are tested again
  // afterwards.
  CALDERMOSS_CHECK(stage.validate());
  CALDERMOSS_CHECK(in_window(release, options.unix_now));
  // Once sealed the size is final, so the mapping below can't reach past the end of the file.
  if (::fstat(copy.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != artifact.size)
    return fail(UpdateError::stage_invalid);

  const auto size = static_cast<std::size_t>(artifact.size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, copy.get(), 0);
  if (mapped == MAP_FAILED)
    return fail(UpdateError::storage_failed);
  // The mapping keeps the memory file alive, so its descriptor is no longer needed.
  copy.reset();
  // From here the object owns the mapping, and a failed check below unmaps it on return.
  VerifiedApp app(release.binding(), static_cast<const std::byte*>(mapped), size);
  CALDERMOSS_CHECK(app.verify_official(release, update, options.unix_now));
  return app;
}

// Compares the image's own binding and size with the release, and the update's version, address
// and signature with both. A difference is requirement_mismatch, while a passed window is expired.
// The bytes themselves are not read.
std::expected<void, UpdateError> VerifiedApp::validate_metadata(
    const VerifiedRelease& release, const Update& update,
    const std::function<std::expected<std::uint64_t, UpdateError>()>& unix_now) const {
  CALDERMOSS_CHECK(in_window(release, unix_now));
  const auto artifact = release.artifact(catalog::ArtifactKind::updater);
  if (!ReleaseBinding::same_package(binding_, release.binding()) ||
      update.version() != binding_.app_version || update.download_url() != artifact.url ||
      update.signature() != release.updater_signature() || size_ != artifact.size)
    return fail(UpdateError::requirement_mismatch);
  return {};
}

std::expected<void, UpdateError> VerifiedApp::verify_official(
    const VerifiedRelease& release, const Update& update,
    const std::function<std::expected<std::uint64_t, UpdateError>()>& unix_now) const {
  // The field comparisons run before the signature check, which has to go through the whole image.
  CALDERMOSS_CHECK(validate_metadata(release, update, unix_now));
  if (!update.verify(bytes()))
    return fail(UpdateError::signature_invalid);
  return {};
}

// The image is taken by value: the caller gives it up, it stays mapped during the updater's call,
// and it is unmapped on return whatever the result.
std::expected<void, UpdateError> VerifiedApp::install(
    VerifiedApp app, const VerifiedRelease& release, const Update& update,
    const std::function<std::expected<std::uint64_t, UpdateError>()>& unix_now) {
  CALDERMOSS_CHECK(app.validate_metadata(release, update, unix_now));
  auto installed = update.install(app.bytes());
  if (!installed) {
    using platform::updater::ErrorKind;
    // An unusable key counts as a signature fault, as neither lets the signature be confirmed.
    const auto kind = installed.error().kind;
    if (kind == ErrorKind::signature_invalid || kind == ErrorKind::key_invalid)
      return fail(UpdateError::signature_invalid);
    return fail(UpdateError::installer_recovery_required);
  }
  return {};
}

}  // namespace caldermoss::updates::installer

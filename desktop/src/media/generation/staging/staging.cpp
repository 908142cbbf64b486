/*
 * Handles an attempt's directory on disk: leasing it, checking and reading its inputs, and writing
 * its single output. Directories are opened one level at a time from the data folder, and files
 * are then reached by name relative to those descriptors. Inputs are matched against the claim's
 * path, size and SHA-256 before their bytes count as verified. The output goes through a writer
 * that hashes as it writes and owns the file until sealing succeeds; until then, destroying the
 * writer deletes the file.
 */
#include "media/generation/staging/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "media/analysis/media_signature/media_signature.hpp"
#include "owned_files/owned_files.hpp"

namespace caldermoss::media_generation::staging {
namespace {

using contracts::FailureCode;
using unique_fd::UniqueFd;

constexpr std::size_t kVerifyChunk = 256 * 1024;

// Used for paths, directories and output files that cannot be used; ineligible() is for an input
// whose content or file does not match its claim.
MediaFailure rejected() {
  return MediaFailure(FailureCode::request_rejected);
}
MediaFailure ineligible() {
  return MediaFailure(FailureCode::source_ineligible);
}

// A directory below `dirfd`, never through a link; a FIFO or device in its place does not block.
std::expected<UniqueFd, MediaFailure> open_directory(int dirfd, std::string_view name) {
  // O_NOFOLLOW guards only the last component of a path, so each call opens one checked name and
  // deeper paths are walked by repeated calls.
  if (!owned_files::valid_name(name))
    return std::unexpected(rejected());
  const std::string n(name);
  int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(rejected());
  return UniqueFd(fd);
}

// The data folder is the one this copy holds, wherever it is now: a folder put at its path is
// another copy's, and its attempts are not ours to lease or write.
std::expected<UniqueFd, MediaFailure> open_root(const std::filesystem::path& root) {
  if (root.empty())
    return std::unexpected(rejected());
  auto fd = data_folder::open_folder(root);
  if (!fd)
    return std::unexpected(rejected());
  return std::move(*fd);
}

// Path components as written: repeated and trailing separators make no difference, nothing else
// is normalised. The leading separator is kept as a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  // "/a//b/" gives "/", "a", "b", while "a/b" gives just "a", "b"; "." and ".." stay as
  // components. The views point into the argument, so its text must outlive the result.
  std::vector<std::string_view> out;
  if (path.starts_with('/'))
    out.emplace_back("/");
  std::size_t at = 0;
  while (at < path.size()) {
    // With no separator left, find() returns npos and min() turns that into the end of the path,
    // so the last component is kept and the loop stops.
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at)
      out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Each level is opened through its parent's descriptor, so renaming a parent midway cannot
// redirect the walk. The two outer descriptors close on return; the attempt's own stays usable
// without them.
std::expected<UniqueFd, MediaFailure> attempt_dir(const std::filesystem::path& root,
                                                  std::string_view attempt) {
  auto root_fd = open_root(root);
  if (!root_fd)
    return std::unexpected(root_fd.error());
  auto parent = open_directory(root_fd->get(), kStagingDirName);
  if (!parent)
    return std::unexpected(parent.error());
  return open_directory(parent->get(), attempt);
}

bool same_file(const struct stat& a, const struct stat& b) {
  // An inode number is unique only within its device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool regular_of_size(const struct stat& st, std::uint64_t size) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

// Reads at most `cap` bytes into `out`, feeding `each` per chunk.
template <class Each>
std::expected<std::uint64_t, MediaFailure> read_upto(int fd, std::uint64_t cap, Each each) {
  std::vector<char> buffer(kVerifyChunk);
  std::uint64_t total = 0;
  while (total < cap) {
    // For a 300 KiB input the cap is 307,201 bytes: full reads take 262,144, then 45,056 of the
    // 45,057 wanted, and a last one-byte request meets the end of the file.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - total));
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      // A signal that interrupts the read before any data arrives is no failure, so the same read
      // is tried again.
      if (errno == EINTR)
        continue;
      return std::unexpected(ineligible());
    }
    if (got == 0)
      break;
    total += static_cast<std::uint64_t>(got);
    each(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return total;
}

// Gives the file name when the claim's path is exactly the inputs directory plus one component.
// The result means something only when `ok` is true; every early return leaves it false.
std::string input_name(const std::filesystem::path& directory, const MediaInput& input, bool& ok) {
  ok = false;
  const auto given = components(input.path);
  // Kept in a named string because the components below are views into it.
  const std::string prefix_text = (directory / std::string(kInputsDirName)).string();
  const auto prefix = components(prefix_text);
  // The count must match exactly: for an inputs directory "/s/i", "/s/i/x" passes this test, while
  // "/s/i/sub/x" and "/s/i" fail.
  if (given.size() != prefix.size() + 1)
    return {};
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (given[i] != prefix[i])
      return {};
  }
  const std::string_view name = given.back();
  if (name == "/" || !owned_files::valid_name(name))
    return {};
  ok = true;
  return std::string(name);
}

}  // namespace

std::expected<std::filesystem::path, MediaFailure> AttemptStaging::resolve(
    const std::filesystem::path& root, std::string_view attempt) {
  // The descriptor only proves that the directory can be opened now. It closes on return, and no
  // lease is taken.
  auto dir = attempt_dir(root, attempt);
  if (!dir)
    return std::unexpected(dir.error());
  return root / std::string(kStagingDirName) / std::string(attempt);
}

std::expected<AttemptStaging, MediaFailure> AttemptStaging::lease(const std::filesystem::path& root,
                                                                  std::string_view attempt,
                                                                  std::string_view nonce) {
  auto dir = attempt_dir(root, attempt);
  if (!dir)
    return std::unexpected(dir.error());
  // The ordered type keeps "nonce" before "pid" in the written text.
  nlohmann::ordered_json marker = nlohmann::ordered_json::object();
  marker["nonce"] = std::string(nonce);
  marker["pid"] = static_cast<std::int64_t>(::getpid());
  // The marker is created through the descriptor just opened, and the lease holds that same
  // descriptor, so marker and later file access concern one directory. If the marker cannot be
  // created, there is no lease.
  auto created = create_marker(dir->get(), kLeaseName, marker.dump());
  if (!created)
    return std::unexpected(created.error());
  return AttemptStaging(root / std::string(kStagingDirName) / std::string(attempt),
                        std::move(*dir));
}

std::expected<std::filesystem::path, MediaFailure> AttemptStaging::output_path(
    const MediaNativeClaim& claim) const {
  const auto staged =
      directory_ / std::string(provider_types::format_files(claim.output.format).file_name);
  // The claim may differ from the expected path only in repeated or trailing separators. The path
  // returned is the one built here, not the claim's spelling.
  if (components(claim.staging.output_path) != components(staged.string()))
    return std::unexpected(rejected());
  return staged;
}

std::expected<std::filesystem::path, MediaFailure> AttemptStaging::input_path(
    const MediaInput& input) const {
  bool ok = false;
  (void)input_name(directory_, input, ok);
  if (!ok)
    return std::unexpected(rejected());
  // Opened only to check that the inputs directory is a real directory; the input file itself is
  // not examined here, unlike in open_input().
  auto inputs = open_directory(dir_.get(), kInputsDirName);
  if (!inputs)
    return std::unexpected(inputs.error());
  return std::filesystem::path(input.path);
}

std::expected<UniqueFd, MediaFailure> AttemptStaging::open_input(const MediaInput& input) const {
  bool ok = false;
  const std::string name = input_name(directory_, input, ok);
  if (!ok)
    return std::unexpected(rejected());
  auto inputs = open_directory(dir_.get(), kInputsDirName);
  if (!inputs)
    return std::unexpected(inputs.error());
  // Opening goes by name from the inputs descriptor, not by the claim's path, so directories above
  // it are not resolved again.
  return open_verified(inputs->get(), name, input.byte_size);
}

std::expected<void, MediaFailure> create_marker(int dirfd, std::string_view name,
                                                std::string_view bytes) {
  if (!owned_files::write_new_private_file(dirfd, name, bytes))
    return std::unexpected(rejected());
  return {};
}

std::expected<UniqueFd, MediaFailure> open_verified(int dirfd, std::string_view name,
                                                    std::uint64_t size) {
  const std::string n(name);
  // Looking before opening keeps a FIFO, device, link or file of the wrong size from being opened
  // at all.
  struct stat before {};
  if (::fstatat(dirfd, n.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !regular_of_size(before, size))
    return std::unexpected(ineligible());
  int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(ineligible());
  UniqueFd file(fd);
  // The name may have been given to another file between the look and the open. The descriptor's
  // own type, size, device and inode settle which file was opened, and from here on a rename has
  // no effect.
  struct stat after {};
  if (::fstat(file.get(), &after) != 0 || !regular_of_size(after, size) ||
      !same_file(before, after))
    return std::unexpected(ineligible());
  return file;
}

std::expected<void, MediaFailure> verify_digest(std::string_view bytes, const MediaInput& input) {
  // Comparing lengths first spares hashing bytes that cannot match, and catches the extra byte
  // read_verified_input() may collect.
  if (bytes.size() != input.byte_size)
    return std::unexpected(ineligible());
  auto digest = digest::sha256_hex(bytes);
  if (!digest || *digest != input.sha256)
    return std::unexpected(ineligible());
  return {};
}

std::expected<std::string, MediaFailure> read_verified_input(const AttemptStaging& staging,
                                                             const MediaInput& input) {
  auto file = staging.open_input(input);
  if (!file)
    return std::unexpected(file.error());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(input.byte_size));
  // One byte past the declared size shows a file that grew after the check.
  auto read = read_upto(file->get(), input.byte_size + 1,
                        [&](std::string_view chunk) { bytes.append(chunk); });
  if (!read)
    return std::unexpected(read.error());
  // For a declared size of 10 the read stops at 11 bytes; a file that grew yields 11 and one that
  // shrank yields fewer, and both fail here.
  auto checked = verify_digest(bytes, input);
  if (!checked)
    return std::unexpected(checked.error());
  return bytes;
}

// Makes the same checks as read_verified_input() but hashes chunk by chunk, so memory use stays at
// one buffer whatever the input's size.
std::expected<void, MediaFailure> verify_input_file(const AttemptStaging& staging,
                                                    const MediaInput& input) {
  auto file = staging.open_input(input);
  if (!file)
    return std::unexpected(file.error());
  digest::Sha256 hasher;
  auto read = read_upto(file->get(), input.byte_size + 1,
                        [&](std::string_view chunk) { hasher.update(chunk); });
  if (!read)
    return std::unexpected(read.error());
  if (*read != input.byte_size)
    return std::unexpected(ineligible());
  auto digest = hasher.finish();
  if (!digest || digest::hex(*digest) != input.sha256)
    return std::unexpected(ineligible());
  return {};
}

StagedWriter::StagedWriter(UniqueFd dir, std::string name, UniqueFd file, std::uint64_t limit,
                           OutputFormat format)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      file_(std::move(file)),
      limit_(limit),
      format_(format) {
  head_.reserve(kHeadBytes);
}

// A non-empty name_ marks the writer that must delete the file. It is exchanged for an empty one,
// since a plain string move does not promise to empty its source, and the source's destructor
// would otherwise remove the file the new writer holds.
StagedWriter::StagedWriter(StagedWriter&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::exchange(other.name_, {})),
      file_(std::move(other.file_)),
      head_(std::move(other.head_)),
      hasher_(std::move(other.hasher_)),
      written_(other.written_),
      limit_(other.limit_),
      format_(other.format_),
      finished_(other.finished_) {}

StagedWriter::~StagedWriter() {
  discard();
}

// Clearing the name makes a second call do nothing, so finish() may discard and the destructor may
// follow. A failed unlink is ignored.
void StagedWriter::discard() noexcept {
  if (name_.empty())
    return;
  file_.reset();
  (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  name_.clear();
}

std::expected<StagedWriter, MediaFailure> StagedWriter::create(const AttemptStaging& staging,
                                                               std::uint64_t limit,
                                                               OutputFormat format) {
  // The writer holds its own duplicate of the directory descriptor, so it can still sync the
  // directory or delete its file after the staging object is gone.
  int dir = ::fcntl(staging.directory_fd(), F_DUPFD_CLOEXEC, 0);
  if (dir < 0)
    return std::unexpected(rejected());
  UniqueFd dir_fd(dir);
  const std::string name(provider_types::format_files(format).file_name);
  // Created new, never truncated: a file already there is someone else's.
  int fd = ::openat(dir_fd.get(), name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // No writer exists yet on this path, so a file that was already there is not deleted.
  if (fd < 0)
    return std::unexpected(rejected());
  return StagedWriter(std::move(dir_fd), name, UniqueFd(fd), limit, format);
}

std::expected<void, MediaFailure> StagedWriter::write(std::string_view bytes) {
  // written_ never exceeds limit_, so the subtraction cannot wrap, as adding the sizes could. With
  // a limit of 100 and 90 written, 10 bytes fit and 11 are refused, leaving count, head and hash
  // as they were.
  if (bytes.size() > limit_ - written_)
    return std::unexpected(MediaFailure(FailureCode::output_too_large));
  if (bytes.empty())
    return {};
  // Collects the first kHeadBytes across as many writes as it takes; seal() judges the format from
  // them without reading the file back.
  if (head_.size() < kHeadBytes)
    head_.append(bytes.substr(0, kHeadBytes - head_.size()));
  hasher_.update(bytes);
  written_ += bytes.size();
  if (!file_ || !owned_files::write_all(file_.get(), bytes))
    return std::unexpected(rejected());
  return {};
}

std::expected<StagedOutput, MediaFailure> StagedWriter::finish() {
  auto done = seal();
  // Finishing consumes the writer: a failure takes the file with it at once.
  if (!done)
    discard();
  return done;
}

// Runs its steps so that name_ is cleared last: any earlier failure leaves the name set, and
// finish() can still delete the file.
std::expected<StagedOutput, MediaFailure> StagedWriter::seal() {
  if (written_ == 0)
    return std::unexpected(MediaFailure(FailureCode::output_invalid));
  const auto files = provider_types::format_files(format_);
  // A result that tests true means the leading bytes do not fit the format. Checking before the
  // sync spares a disk flush for output that will be deleted.
  if (artifact_analysis::media_signature::validate_media_signature(files.file_name,
                                                                   files.signature_type, head_))
    return std::unexpected(MediaFailure(FailureCode::output_invalid));
  if (!file_ || !owned_files::full_sync(file_.get()))
    return std::unexpected(rejected());
  file_.reset();
  // Syncing the file covers its content; its new directory entry needs a sync of the directory as
  // well to survive a crash.
  if (!owned_files::sync_directory(dir_.get()))
    return std::unexpected(rejected());
  auto digest = hasher_.finish();
  if (!digest)
    return std::unexpected(rejected());
  // From here the destructor leaves the file alone, and it belongs to whoever receives the staged
  // output.
  name_.clear();
  finished_ = true;
  return StagedOutput{std::string(files.reported_type), written_, digest::hex(*digest)};
}

}  // namespace caldermoss::media_generation::staging

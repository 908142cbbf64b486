/*
 * Reads one request from a descriptor, pins both parents and the source as open directories, and
 * renames the source into place. The checks before the rename compare what the request names with
 * what is really open; those after it compare the placed directory with the source pinned earlier.
 * The order matters, because each step relies on the handles and identities the previous ones
 * established. Any doubt ends in `refused`, which after the rename does not mean that nothing
 * moved.
 */
#include "shared/directory_promotion/directory_promotion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "file_access/directory.hpp"
#include "file_access/owned_directory.hpp"
#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "text/text.hpp"

namespace caldermoss::directory_promotion {
namespace {
using file_access::SourceDirectory;

// Device and inode stay text until verify_identity parses them, so a malformed number counts as a
// mismatch.
struct Parent {
  std::string path;
  std::string device;
  std::string inode;
};

struct Source {
  std::string name;
  std::string device;
  std::string inode;
};

struct Promotion {
  Parent source_parent;
  Source source;
  Parent destination_parent;
  std::string destination;
};

// With `reported` false the times stay zero, so two directories without a creation time compare
// equal and the decision rests on device and inode.
struct Birth {
  bool reported = false;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Birth&) const = default;
};

// The creation time of an open directory, where the file system keeps one.
std::optional<Birth> birth_of(int fd) {
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so no name is looked up
  // again. An empty result means statx failed, unlike a Birth that is merely not reported.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0)
    return std::nullopt;
  if ((sx.stx_mask & STATX_BTIME) == 0)
    return Birth{};
  return Birth{true, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
}

bool single_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end after the
  // backslash. "a.b" passes, "a/b" does not.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace record = json::record;
using record::Text;

constexpr record::Options kShape{.array_form = false, .located = true};

constexpr auto kParent =
    record::fields<Parent>(kShape, record::required<Text>("path", &Parent::path),
                           record::required<Text>("device", &Parent::device),
                           record::required<Text>("inode", &Parent::inode));

constexpr auto kSource =
    record::fields<Source>(kShape, record::required<Text>("name", &Source::name),
                           record::required<Text>("device", &Source::device),
                           record::required<Text>("inode", &Source::inode));

constexpr auto kPromotion = record::fields<Promotion>(
    kShape, record::required<record::Of<kParent>>("sourceParent", &Promotion::source_parent),
    record::required<record::Of<kSource>>("source", &Promotion::source),
    record::required<record::Of<kParent>>("destinationParent", &Promotion::destination_parent),
    record::required<Text>("destination", &Promotion::destination));

std::expected<Promotion, json::ReadError> read_promotion(std::string_view text) {
  return record::read_text(kPromotion, text, {.max_bytes = kMaxRequestBytes});
}

std::optional<std::string> read_input(int fd) {
  std::string bytes;
  char buffer[16384];
  // The size is tested before each read, so the buffer can pass the limit by at most one chunk.
  // Exactly 131072 bytes still get the read that finds the end; 131073 leave the loop and are
  // refused.
  while (bytes.size() <= kMaxRequestBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;  // more than the request may hold; the rest is never read
}

std::optional<SourceDirectory> open_parent(const Parent& parent) {
  if (parent.path.empty() || parent.path.front() != '/')
    return std::nullopt;
  auto handle =
      SourceDirectory::open_matching(parent.path, &file_access::owned_directory::same_inode);
  // Matching numbers are not enough: the path the handle reports must also equal the requested
  // text byte for byte.
  if (!handle || handle->path().native() != parent.path ||
      !verify_identity(parent.device, parent.inode, handle->identity().device,
                       handle->identity().inode))
    return std::nullopt;
  return std::move(*handle);
}

// The path still leads to this very directory, created at the same moment.
bool verify_parent_path(const SourceDirectory& held) {
  auto again =
      SourceDirectory::open_matching(held.path(), &file_access::owned_directory::same_inode);
  if (!again)
    return false;
  const auto& a = held.identity();
  const auto& b = again->identity();
  if (again->path() != held.path() || a.device != b.device || a.inode != b.inode ||
      !a.is_directory() || !b.is_directory())
    return false;
  // An inode number can be reused once its directory is deleted, so the creation time tells a new
  // directory from the held one. A failed lookup on either side counts as a mismatch.
  const auto held_birth = birth_of(held.fd());
  const auto again_birth = birth_of(again->fd());
  return held_birth && again_birth && *held_birth == *again_birth;
}

int promote(const Promotion& request) {
  if (!single_name(request.source.name) || !single_name(request.destination))
    return refused;
  auto source_parent = open_parent(request.source_parent);
  if (!source_parent)
    return refused;
  auto destination_parent = open_parent(request.destination_parent);
  if (!destination_parent)
    return refused;

  // This check starts from the path, so its answer is tied to the held descriptor by device and
  // inode; otherwise it could describe another directory.
  auto private_identity = file_access::private_records::private_directory(source_parent->path());
  if (!private_identity || private_identity->device != source_parent->identity().device ||
      private_identity->inode != source_parent->identity().inode)
    return refused;

  auto source = source_parent->directory(request.source.name);
  if (!source || !verify_identity(request.source.device, request.source.inode,
                                  source->identity().device, source->identity().inode))
    return refused;
  // Taken before the move for the comparison at the end. Since a failure stops here, a failed
  // lookup there can never compare equal.
  const auto source_birth = birth_of(source->fd());
  if (!source_birth)
    return refused;

  // The outer result is empty when the lookup failed, the inner one when the name is free. This is
  // only an early answer: a name that appears later is caught by the rename as Exists.
  auto existing = destination_parent->metadata(request.destination);
  if (!existing)
    return refused;
  if (*existing)
    return destination_exists;

  // Repeated right before the rename, as either path may have come to lead elsewhere since it was
  // opened.
  if (!verify_parent_path(*source_parent) || !verify_parent_path(*destination_parent))
    return refused;

  auto moved = file_access::owned_directory::rename_no_replace(
      *source_parent, request.source.name, *destination_parent, request.destination,
      source->identity());
  if (!moved)
    return refused;
  switch (*moved) {
    case file_access::owned_directory::RenameOutcome::Moved:
      break;
    case file_access::owned_directory::RenameOutcome::Exists:
      return destination_exists;
    case file_access::owned_directory::RenameOutcome::CrossDevice:
      return cross_device;
  }

  // The directory has already moved here, so a refusal below reports a failed check and moves
  // nothing back.
  if (!verify_parent_path(*destination_parent))
    return refused;
  auto placed = destination_parent->directory(request.destination);
  if (!placed)
    return refused;
  // The source's descriptor follows the directory through the rename, so its identity must
  // reappear under the new name.
  const auto& before = source->identity();
  const auto& after = placed->identity();
  if (after.device != before.device || after.inode != before.inode || !after.is_directory() ||
      birth_of(placed->fd()) != source_birth)
    return refused;
  return promoted;
}

}  // namespace

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Only one sign is dropped: "+42" reads as 42, while "++42" still has a sign left and fails.
  if (text.starts_with('+'))
    text.remove_prefix(1);
  return text::decimal_u64(text);
}

bool verify_identity(std::string_view device, std::string_view inode, std::uint64_t actual_device,
                     std::uint64_t actual_inode) {
  const auto d = parse_number(device);
  const auto i = parse_number(inode);
  // Both numbers must parse before they are compared: "2049" and "+77" match device 2049 and inode
  // 77, but "77x" matches nothing.
  return d && i && *d == actual_device && *i == actual_inode;
}

// Unreadable, oversized and malformed input all give the same status as a mismatch. The descriptor
// is left open for the caller.
int run(int input) {
  const auto bytes = read_input(input);
  if (!bytes)
    return refused;
  const auto request = read_promotion(*bytes);
  if (!request)
    return refused;
  return promote(*request);
}

}  // namespace caldermoss::directory_promotion

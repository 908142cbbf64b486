#pragma once

// Strict readers of Git's listings of refs and of the index: a line of the wrong shape fails the
// whole listing rather than being skipped.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_git_records {

using source_fault::SourceFault;

inline constexpr std::uint32_t kModeFile = 0100644;
inline constexpr std::uint32_t kModeExecutable = 0100755;
inline constexpr std::uint32_t kModeLink = 0120000;
inline constexpr std::uint32_t kModeGitlink = 0160000;

// 40 (SHA-1) or 64 (SHA-256) lower-case hexadecimal characters.
bool object_id(std::string_view text);

// A file of a committed tree.
struct TreeFile {
  std::string object_id;
  std::uint32_t mode = kModeFile;
  std::uint64_t size = 0;
  friend bool operator==(const TreeFile&, const TreeFile&) = default;
};

// What a branch or tag names: the commit (a tag peeled), or a tag of a tag's own id.
struct RefTarget {
  std::string object_id;
  bool points_to_commit = false;
  friend bool operator==(const RefTarget&, const RefTarget&) = default;
};

struct IndexEntry {
  std::string object_id;
  std::uint32_t mode = kModeFile;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// for-each-ref lines "name id type peeled-id peeled-type". Names that look like credentials are
// left out; refs of blobs and trees too.
std::expected<std::map<std::string, RefTarget>, SourceFault> refs(std::string_view output);

// ls-files --stage -z records "mode id stage\tpath"; only merged (stage 0) entries are accepted.
std::expected<std::map<std::string, IndexEntry>, SourceFault> index(std::string_view output);

// An unsigned octal number.
std::optional<std::uint32_t> octal_mode(std::string_view text);

}  // namespace caldermoss::imports::source_git_records

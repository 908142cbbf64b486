/*
 * Checks how resolve_reference turns a reference name into text from a git directory: a loose file
 * comes back as it is stored, a packed-refs entry gives only its id, and what is missing,
 * malformed or reached through a link becomes a SourceFault. Each test builds its own temporary
 * git directory, writes the files it needs and resolves through a newly opened directory and a new
 * control.
 */
#include "imports/process/git/refs/process_git_refs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_git_refs {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using test_support::write_file;

const std::string kId(40, 'a');
const std::string kOther(40, 'b');

InspectionControl control() {
  return *InspectionControl::create(std::stop_token{}, source_fault::InspectionLimits{});
}

struct GitDir {
  GitDir() {
    // The canonical path has no symbolic links left in it, so the only link in these tests is the
    // one a test makes itself.
    path = fs::canonical(temp.path());
    fs::create_directories(path / "refs/heads");
  }
  std::expected<std::string, SourceFault> resolve(std::string_view name) const {
    return resolve_reference(
        *file_access::SourceDirectory::open_matching(path, file_access::identities_equal), name,
        control());
  }
  test_support::TempDir temp;
  fs::path path;
};

TEST(ResolveReference, ALooseFileWinsOverPackedEntries) {
  GitDir g;
  write_file(g.path / "refs/heads/main", kId + "\n");
  write_file(g.path / "packed-refs", kOther + " refs/heads/main\n");
  // The newline shows that loose content is returned untrimmed, unlike the packed id in the next
  // test.
  EXPECT_EQ(g.resolve("refs/heads/main").value(), kId + "\n");
}

TEST(ResolveReference, PackedEntriesAreReadStrictly) {
  struct Case {
    const char* what;
    std::string packed;
    std::expected<std::string, SourceFault> expected;
  };
  const std::string upper(40, 'A');
  // In the first case a header, another branch, a peeled line and a blank line surround the one
  // match, and the result is the bare id without its CR LF. Malformed or repeated entries are
  // EvidenceIncomplete, even when both lines agree; a readable file without the exact name is
  // SourceChanged, so topic/xy does not count as topic/x.
  const Case cases[] = {
      {"one match among others, CRLF and peeled lines",
       "# pack-refs with: peeled fully-peeled sorted\r\n" + kOther + " refs/heads/dev\r\n" + kId +
           " refs/heads/topic/x\r\n^" + kOther + "\r\n\r\n",
       kId},
      {"upper-case id", upper + " refs/heads/topic/x\n",
       std::unexpected(SourceFault(Kind::EvidenceIncomplete))},
      {"named twice", kId + " refs/heads/topic/x\n" + kId + " refs/heads/topic/x\n",
       std::unexpected(SourceFault(Kind::EvidenceIncomplete))},
      {"short id", "abc refs/heads/topic/x\n",
       std::unexpected(SourceFault(Kind::EvidenceIncomplete))},
      {"only a longer name", kId + " refs/heads/topic/xy\n",
       std::unexpected(SourceFault(Kind::SourceChanged))},
      {"not UTF-8", "\xff\n", std::unexpected(SourceFault(Kind::EvidenceIncomplete))},
  };
  for (const auto& c : cases) {
    GitDir g;
    write_file(g.path / "packed-refs", c.packed);
    EXPECT_EQ(g.resolve("refs/heads/topic/x"), c.expected) << c.what;
  }
}

TEST(ResolveReference, AReferenceFoundNowhereOrOutsideTheRepositoryIsRefused) {
  GitDir g;
  EXPECT_EQ(g.resolve("refs/heads/main").error(), SourceFault(Kind::SourceChanged));
  fs::create_directories(g.path / "elsewhere");
  write_file(g.path / "elsewhere/main", kId);
  // The target lies inside the git directory and holds a full id, so it is the link on the way
  // that gets this name refused.
  fs::create_directory_symlink(g.path / "elsewhere", g.path / "refs/linked");
  EXPECT_FALSE(g.resolve("refs/linked/main").has_value());
  EXPECT_FALSE(g.resolve("../refs/heads/main").has_value());
  EXPECT_FALSE(g.resolve("/refs/heads/main").has_value());
}

}  // namespace
}  // namespace caldermoss::imports::process_git_refs

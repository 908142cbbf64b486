/*
 * Exercises directory handles, private records, owned-directory operations and the two identity
 * types on real files below a temporary root. Most tests share a fixture that makes the root
 * private and opens handles on it; the walking calls take a TestControl, which walk_hooks turns
 * into callbacks and bounds. A handle from open_matching stops being accepted once its directory
 * changes, so tests often open a new one after writing, while one from open_place tolerates
 * entries coming and going. The last test swaps the data folder away from its path and follows
 * where each helper then reads and writes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "file_access/directory.hpp"
#include "file_access/identity.hpp"
#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "file_access/private_records.hpp"
#include "file_access/stage_identity.hpp"
#include "result/try.hpp"
#include "test_support/churn.hpp"
#include "test_support/held_data_folder.hpp"
#include "test_support/test_support.hpp"
#include "text/ascii.hpp"

namespace file_access = caldermoss::file_access;
namespace owned_directory = file_access::owned_directory;
namespace private_records = file_access::private_records;
using caldermoss::file_fault::Fault;
using caldermoss::file_fault::SourceLimit;
using Kind = Fault::Kind;

namespace {

// What a walk is handed here: stopped or not, and how deep it may go.
struct TestControl {
  bool cancelled = false;
  std::uint64_t max_depth = 64;
};

// The hooks keep a bare pointer to the control, so the control has to outlive them. Their lambdas
// capture nothing and cast that pointer back to TestControl, so no other type may be put there.
file_access::WalkControl::Hooks walk_hooks(const TestControl& control) {
  file_access::WalkControl::Hooks hooks;
  hooks.control = &control;
  hooks.check = [](const void* c) -> std::expected<void, Fault> {
    if (static_cast<const TestControl*>(c)->cancelled)
      return std::unexpected(Kind::Cancelled);
    return {};
  };
  // Reads the same flag as check, but answers with a plain bool where check gives a fault.
  hooks.own_cancelled = [](const void* c) { return static_cast<const TestControl*>(c)->cancelled; };
  hooks.max_entries = 100000;
  hooks.max_depth = control.max_depth;
  return hooks;
}

// A file that cannot be opened also gives an empty string, so this cannot tell a missing file from
// an empty one; the test for an empty file asks for its size instead.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lists direct entries only. The set makes comparisons independent of the order in which the
// directory yields them, and a stray leftover file shows up as an extra name.
std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// A record type for the generic helpers: any JSON text kept as it is.
struct Raw {
  std::string text;
  static std::expected<Raw, caldermoss::json::ReadError> read(std::string_view t) {
    // Parsed only to refuse text that is not JSON. The result is dropped and the original text
    // kept, so a record read back can be compared byte for byte.
    CALDERMOSS_CHECK(caldermoss::json::parse(t));
    return Raw{std::string(t)};
  }
  // Writes the text unchecked, which lets a test choose the exact number of bytes handed to the
  // record helpers.
  std::expected<std::string, caldermoss::json::WriteError> write() const { return text; }
};

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = file_access::canonicalize(temp_.path()).value();
    // The record helpers refuse a directory that is open to others, so the root is set to
    // owner-only whatever mode it was created with.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
  }
  TestControl control(std::uint64_t depth = 64) const { return TestControl{false, depth}; }
  // Gives a new handle with the directory's present identity. Since identities_equal compares
  // everything, times included, a handle taken before a write to the root may be refused
  // afterwards.
  file_access::SourceDirectory open_root() const {
    return file_access::SourceDirectory::open_matching(root_, file_access::identities_equal)
        .value();
  }
  void put(const std::filesystem::path& p, const std::string& bytes,
           std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write) {
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the mode is set. Setting the mode explicitly keeps the umask out of the result.
    std::ofstream(p, std::ios::binary) << bytes;
    std::filesystem::permissions(p, perms);
  }

  caldermoss::test_support::TempDir temp_;
  std::filesystem::path root_;
};

TEST_F(FileAccessTest, LinksAreNeverFollowed) {
  std::filesystem::create_directory(root_ / "real");
  std::filesystem::permissions(root_ / "real", std::filesystem::perms::owner_all);
  put(root_ / "real" / "r.json", "{}");
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "dirlink");
  std::filesystem::create_symlink(root_ / "real" / "r.json", root_ / "filelink");
  auto dir = open_root();

  EXPECT_EQ(dir.directory("dirlink").error().kind(), Kind::UnsafePath);
  auto meta = dir.metadata("dirlink");
  // Two layers are checked: the lookup may fail, and a lookup that succeeds may still hold no
  // entry.
  ASSERT_TRUE(meta && *meta);
  EXPECT_TRUE((*meta)->is_link());
  EXPECT_EQ(dir.read_link("dirlink").value(), (root_ / "real").string());
  EXPECT_EQ(dir.read("filelink", 100, control()).error().kind(), Kind::UnsafePath);
  EXPECT_EQ(dir.relative_directory("dirlink/x").error().kind(), Kind::UnsafePath);
  // Refused for its dots, although the path would lead back to an existing directory.
  EXPECT_EQ(dir.relative_directory("real/../real").error().kind(), Kind::UnsafePath);

  // Records: a directory reached through a link, or a link named like a record.
  EXPECT_EQ(
      private_records::write_record_new(root_ / "dirlink", "a.json", Raw{"{}"}).error().kind(),
      Kind::UnsafePath);
  EXPECT_EQ(private_records::private_directory(root_ / "dirlink").error().kind(), Kind::UnsafePath);
  // The same link gives UnsafePath when read through a directory handle but AccessDenied as a
  // record, so callers cannot treat the two kinds alike.
  EXPECT_EQ(private_records::read_record<Raw>(root_, "filelink").error().kind(),
            Kind::AccessDenied);
  // The refused record write must not have reached the directory behind the link.
  EXPECT_EQ(entries(root_ / "real"), std::set<std::string>{"r.json"});

  // open_matching resolves to the canonical target.
  auto through =
      file_access::SourceDirectory::open_matching(root_ / "dirlink", file_access::identities_equal);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->path(), root_ / "real");
}

// A base found through a link is named where it really is, so a private directory below it
// passes the private-tree rules; a name below the part that exists is kept as written.
TEST_F(FileAccessTest, ABaseIsNamedByItsRealPath) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ / "disk" / "home" / ".local");
  fs::create_directory_symlink(root_ / "disk", root_ / "mnt");
  fs::create_directory_symlink(root_ / "disk" / "home" / ".local", root_ / "local-link");
  // Each row gives a path as written and the one expected back. In the third, mnt is resolved to
  // disk and .local exists, while share/x does not exist and is appended unchanged.
  const struct {
    const char* what;
    fs::path given;
    fs::path real;
  } cases[] = {
      {"an ancestor is a link", root_ / "mnt" / "home", root_ / "disk" / "home"},
      {"the base itself is a link", root_ / "local-link", root_ / "disk" / "home" / ".local"},
      {"the rest does not exist yet", root_ / "mnt" / "home" / ".local" / "share" / "x",
       root_ / "disk" / "home" / ".local" / "share" / "x"},
      {"dots below a link", root_ / "mnt" / "home" / ".." / "home" / "." / ".local",
       root_ / "disk" / "home" / ".local"},
      {"nothing to resolve", root_ / "disk" / "home", root_ / "disk" / "home"},
  };
  for (const auto& c : cases) {
    auto found = file_access::real_base(c.given);
    ASSERT_TRUE(found) << c.what << ": " << found.error().message();
    EXPECT_EQ(*found, c.real) << c.what;
  }
  EXPECT_EQ(file_access::real_base("relative/home").error(),
            std::make_error_code(std::errc::invalid_argument));

  // The fault it is there for: the private tree below a linked home is refused as written, and
  // passes once named by its real path.
  const fs::path data = root_ / "disk" / "home" / "data";
  fs::create_directory(data);
  // The directory itself is made private, so the link in the path is the one reason left for the
  // refusal below.
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(private_records::private_directory(root_ / "mnt" / "home" / "data").error().kind(),
            Kind::UnsafePath);
  // The base is resolved first and the private part appended afterwards, which is the order that
  // leaves no link in the path being checked.
  EXPECT_TRUE(private_records::private_directory(
      file_access::real_base(root_ / "mnt" / "home").value() / "data"));
}

TEST_F(FileAccessTest, RecordsAreWrittenOnceAndReadStrictly) {
  ASSERT_TRUE(private_records::write_record_new(root_, "intent.json", Raw{"{\"a\":1}"}));
  EXPECT_EQ(std::filesystem::status(root_ / "intent.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A record is never replaced: the second write fails, the first content stays, and the listing
  // shows that the failed attempt left no other file behind.
  auto again = private_records::write_record_new(root_, "intent.json", Raw{"{\"a\":2}"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(slurp(root_ / "intent.json"), "{\"a\":1}");
  EXPECT_EQ(entries(root_), std::set<std::string>{"intent.json"});
  EXPECT_EQ(private_records::read_record<Raw>(root_, "intent.json").value().text, "{\"a\":1}");

  // With the two braces around it, this padding makes a record of exactly kMaxRecordBytes. The
  // extra space in over.json takes it one byte past. Both are valid JSON, so size alone decides.
  const std::string pad(private_records::kMaxRecordBytes - 2, ' ');
  put(root_ / "exact.json", "{" + pad + "}");
  put(root_ / "over.json", "{" + pad + " }");
  put(root_ / "empty.json", "");
  put(root_ / "group.json", "{}",
      std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  // Changing a file's owner needs privileges, so the foreign-owner case runs only where the
  // process has them.
  const bool foreign = caldermoss::test_support::may_give_files_away();
  if (foreign) {
    put(root_ / "foreign.json", "{}");
    ASSERT_EQ(::chown((root_ / "foreign.json").c_str(), ::geteuid() + 1, ::getegid()), 0);
  }
  std::filesystem::create_directory(root_ / "dir.json");
  std::filesystem::permissions(root_ / "dir.json", std::filesystem::perms::owner_all);

  EXPECT_TRUE(private_records::read_record<Raw>(root_, "exact.json"));
  // The kinds differ by cause: wrong permissions or owner are UnsafePath, an empty record is
  // EvidenceIncomplete, a missing one is AccessDenied, and a directory under a record's name comes
  // out as LimitExceeded.
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      {"over.json", Kind::LimitExceeded}, {"empty.json", Kind::EvidenceIncomplete},
      {"group.json", Kind::UnsafePath},   {"foreign.json", Kind::UnsafePath},
      {"dir.json", Kind::LimitExceeded},  {"missing.json", Kind::AccessDenied},
  };
  for (const auto& c : cases) {
    // Without the change of owner the file was never made, and reading it would give AccessDenied
    // as for a missing record, not UnsafePath.
    if (!foreign && std::string_view(c.name) == "foreign.json")
      continue;
    auto read = private_records::read_record<Raw>(root_, c.name);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name;
  }
}

TEST_F(FileAccessTest, RecordTooLargeToReadIsNeverWritten) {
  const std::string pad(private_records::kMaxRecordBytes - 2, ' ');
  ASSERT_TRUE(private_records::write_record_new(root_, "exact.json", Raw{"{" + pad + "}"}));
  EXPECT_TRUE(private_records::read_record<Raw>(root_, "exact.json"));

  // One byte over the bound that read_record accepts. The write is refused up front in effect: the
  // listing below shows neither the record nor a partial file.
  auto over = private_records::write_record_new(root_, "over.json", Raw{"{" + pad + " }"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::LimitExceeded);
  EXPECT_EQ(entries(root_), std::set<std::string>{"exact.json"});
}

TEST_F(FileAccessTest, RecordDirectoryMustBePrivate) {
  std::filesystem::create_directory(root_ / "open");
  // Mode 0755: others can read and enter but not write, and that is already enough for the
  // refusal.
  std::filesystem::permissions(
      root_ / "open", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec);
  EXPECT_EQ(private_records::write_record_new(root_ / "open", "a.json", Raw{"{}"}).error().kind(),
            Kind::UnsafePath);
  std::filesystem::create_directory(root_ / "foreign");
  std::filesystem::permissions(root_ / "foreign", std::filesystem::perms::owner_all);
  if (caldermoss::test_support::may_give_files_away()) {
    ASSERT_EQ(::chown((root_ / "foreign").c_str(), ::geteuid() + 1, ::getegid()), 0);
    EXPECT_EQ(
        private_records::write_record_new(root_ / "foreign", "a.json", Raw{"{}"}).error().kind(),
        Kind::UnsafePath);
  }
  EXPECT_TRUE(entries(root_ / "open").empty());
  EXPECT_TRUE(entries(root_ / "foreign").empty());
  // An existing directory is not accepted as if it had just been created, whatever its mode; the
  // kind matches that of a record whose name is taken.
  EXPECT_EQ(private_records::create_directory(root_ / "open").error().kind(),
            Kind::EvidenceIncomplete);
}

TEST_F(FileAccessTest, ReadSeesTheObjectItExamined) {
  put(root_ / "empty", "");
  put(root_ / "data", "hello");
  auto dir = open_root();
  // A limit of zero is valid and lets an empty file through.
  auto empty = dir.read("empty", 0, control());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  // The file holds the five bytes of hello, so the fault reports the limit of 4 and the 5 that
  // exceeded it.
  EXPECT_EQ(dir.read("data", 4, control()).error(),
            Fault::bound_exceeded(SourceLimit::FileBytes, 4, 5));
  auto digest = dir.stream("data", 100, control());
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->digest, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // The digest is compared as text in lower case: the same value in capitals counts as a different
  // content.
  const std::string upper = caldermoss::text::ascii_upper(digest->digest);
  EXPECT_EQ(dir.verify_digest("data", 100, control(), upper).error().kind(), Kind::SourceChanged);
  EXPECT_TRUE(dir.verify_digest("data", 100, control(), digest->digest));

  // Only the flag is given; the depth keeps its default of 64.
  const TestControl cancelled{true};
  EXPECT_EQ(dir.read("data", 100, cancelled).error().kind(), Kind::Cancelled);
}

TEST_F(FileAccessTest, DirectoryReplacedAtItsPathIsDetected) {
  std::filesystem::create_directory(root_ / "picked");
  auto picked =
      file_access::SourceDirectory::open_matching(root_ / "picked", file_access::identities_equal);
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked->revalidate());
  // The old directory lives on under another name, so the new one cannot have been given its inode
  // number, and the path and the handle really do name different directories.
  std::filesystem::rename(root_ / "picked", root_ / "moved");
  std::filesystem::create_directory(root_ / "picked");
  EXPECT_EQ(picked->revalidate().error().kind(), Kind::SourceChanged);
  EXPECT_EQ(picked->current_picked().error().kind(), Kind::SourceChanged);
}

// A source is refused after any change of its directory; a place only once its path names another
// directory or its mode changed. The directories reached through either, and a duplicate of
// either, are recognised the same way.
TEST_F(FileAccessTest, ASourceSeesEveryChangeAndAPlaceOnlyAnotherDirectory) {
  namespace fs = std::filesystem;
  struct Case {
    const char* change;
    void (*apply)(const fs::path& dir);
    // The expectation for a place only; a source is refused in every row.
    bool place_refused;
  };
  const Case cases[] = {
      {"an entry made", [](const fs::path& d) { std::ofstream(d / "new.txt") << "x"; }, false},
      {"an entry removed", [](const fs::path& d) { fs::remove(d / "old.txt"); }, false},
      {"a directory made", [](const fs::path& d) { fs::create_directory(d / "made"); }, false},
      {"its mode changed",
       [](const fs::path& d) { fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec); },
       true},
      {"replaced by another",
       [](const fs::path& d) {
         fs::rename(d, d.string() + ".moved");
         fs::create_directory(d);
       },
       true},
  };
  // How the handle under test is obtained from the opened one: the handle itself, a child by name,
  // a duplicate, or a child by relative path.
  enum class Reached { itself, child, duplicate, relative };
  for (const auto& c : cases) {
    for (const bool place : {false, true}) {
      for (const Reached reached :
           {Reached::itself, Reached::child, Reached::duplicate, Reached::relative}) {
        const fs::path top = root_ / "top";
        // The directory to be changed is the one the tested handle stands for: top/sub for the two
        // child cases and top for the others.
        const fs::path dir =
            reached == Reached::child || reached == Reached::relative ? top / "sub" : top;
        fs::create_directories(top / "sub");
        // Both levels get the file because one row removes old.txt from whichever directory is
        // under test. Where dir is top, it is simply written twice.
        for (const fs::path& d : {top, dir})
          put(d / "old.txt", "o");
        // The change must get a later time than the writes before it, which a coarse clock may
        // not give within one tick.
        ASSERT_TRUE(caldermoss::test_support::file_times_move_on());
        auto opened =
            place ? file_access::SourceDirectory::open_place(top)
                  : file_access::SourceDirectory::open_matching(top, file_access::identities_equal);
        ASSERT_TRUE(opened);
        auto held = [&]() -> std::expected<file_access::SourceDirectory, Fault> {
          switch (reached) {
            case Reached::itself:
              // Moves the handle out, so opened must not be used after this case.
              return std::move(*opened);
            case Reached::child:
              return opened->directory("sub");
            case Reached::duplicate:
              // The duplicate is handed the original's own rule for recognising its directory;
              // that rule is what makes it behave as a source or as a place.
              return file_access::SourceDirectory::from_handle(
                  opened->handle().value(), opened->path(), opened->recognises());
            case Reached::relative:
              return opened->relative_directory("sub");
          }
          // Not reached for any of the four values; it gives the lambda a result on the path after
          // the switch.
          return std::unexpected(Kind::SourceChanged);
        }();
        ASSERT_TRUE(held);
        c.apply(dir);
        const auto again = held->revalidate();
        const bool refused = !again;
        // For example, an entry made gives true for a source, since place is false, and false for
        // a place, since neither side holds. A changed mode gives true for both.
        EXPECT_EQ(refused, !place || c.place_refused)
            << c.change << (place ? " in a place" : " in a source") << " reached "
            << static_cast<int>(reached);
        if (refused) {
          EXPECT_EQ(again.error().kind(), Kind::SourceChanged);
        }
        // One row takes away the owner's write permission, without which an unprivileged process
        // could not remove the entries.
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(top);
        // Only one row leaves these behind. Removing a path that does not exist is no error, so
        // the cleanup is the same for all rows and the next round starts empty.
        fs::remove_all(top.string() + ".moved");
        fs::remove_all(dir.string() + ".moved");
      }
    }
  }
}

// Entries made and removed in a place while it is opened, entered and checked again never fail
// those steps.
TEST_F(FileAccessTest, APlaceOthersWriteInStaysRecognised) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ / "projects" / "app");
  // Stays in scope for the whole loop and touches names in both directories, so the parent and the
  // child are each disturbed while they are opened and checked.
  caldermoss::test_support::EntriesComeAndGo others(
      {root_ / "projects" / "autosave", root_ / "projects" / "app" / "index.lock"});
  int failed = 0;
  // A clash between a change and a check happens by chance, so the sequence is repeated many times
  // and the failures are counted instead of stopping at the first.
  for (int i = 0; i < 5000; ++i) {
    auto projects = file_access::SourceDirectory::open_place(root_ / "projects");
    if (!projects) {
      ++failed;
      continue;
    }
    auto app = projects->directory("app");
    // Counts at most one failure a round, and app is tested first because it may not be used if
    // opening it failed.
    failed += app && projects->revalidate() && app->revalidate() ? 0 : 1;
  }
  EXPECT_EQ(failed, 0) << others.changes() << " changes";
}

TEST_F(FileAccessTest, NamesAndLinkTargets) {
  for (const char* n : {"b", "B", "ab", "a"})
    put(root_ / n, "");
  auto dir = open_root();
  auto names = dir.names(10, control());
  ASSERT_TRUE(names);
  // Sorted by byte value: the capital comes before the small letters, and a comes before ab, which
  // it begins.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "ab", "b"}));
  // The first entry already passes a limit of zero, so the fault reports 1 against 0.
  EXPECT_EQ(dir.names(0, control()).error(), Fault::bound_exceeded(SourceLimit::Entries, 0, 1));

  // Linux caps link targets at 4095 bytes, below the reader's own bound.
  std::filesystem::create_symlink(std::string(4095, 'x'), root_ / "long");
  // The target does not exist; reading a link returns its text without looking the target up.
  EXPECT_EQ(dir.read_link("long").value().size(), 4095u);
  // The listing changed the directory's times: a fresh handle, then an empty walk copies it.
  auto fresh = open_root();
  auto walked = fresh.relative_directory("");
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->identity(), fresh.identity());
  // This handle dates from before the link was made, so even an empty walk, which goes nowhere,
  // finds the directory changed.
  EXPECT_EQ(dir.relative_directory("").error().kind(), Kind::SourceChanged);
}

TEST_F(FileAccessTest, OwnedDirectoryOperations) {
  auto dir = open_root();
  // Makes the missing parents a and a/b, and returns a handle on the last of them together with
  // the final part as a name. The same root handle serves the rest of the test while entries are
  // added, so these operations do not require an unchanged listing.
  auto parent = owned_directory::parent_for(dir, "a/b/c");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->first.path(), root_ / "a" / "b");
  EXPECT_EQ(parent->second, "c");
  EXPECT_EQ(std::filesystem::status(root_ / "a").permissions(), std::filesystem::perms::owner_all);
  put(root_ / "file", "x");
  EXPECT_EQ(owned_directory::parent_for(dir, "file/c").error().kind(), Kind::UnsafePath);
  EXPECT_EQ(owned_directory::parent_for(dir, "../c").error().kind(), Kind::UnsafePath);

  // A taken name is refused alike for a file, a directory and a link, and the content read
  // afterwards shows that the existing file was not truncated.
  EXPECT_EQ(owned_directory::create_file(dir, "file", false).error().kind(), Kind::UnsafePath);
  EXPECT_EQ(owned_directory::create_directory(dir, "file").error().kind(), Kind::UnsafePath);
  EXPECT_EQ(owned_directory::symlink(dir, "file", "t").error().kind(), Kind::UnsafePath);
  EXPECT_EQ(slurp(root_ / "file"), "x");
  ASSERT_TRUE(owned_directory::write_new(dir, "zero", ""));
  EXPECT_EQ(std::filesystem::file_size(root_ / "zero"), 0u);

  // A taken target is an ordinary outcome here, returned as a value, whereas rename_exclusive
  // further down turns the same situation into an error.
  EXPECT_EQ(owned_directory::rename_no_replace(dir, "zero", dir, "file").value(),
            owned_directory::RenameOutcome::Exists);
  auto other = file_access::FileIdentity::at(root_ / "a").value();
  // The identity passed is that of the directory a, not of zero, so the rename is refused before
  // it takes effect and zero keeps its name.
  EXPECT_EQ(owned_directory::rename_no_replace(dir, "zero", dir, "free", other).error().kind(),
            Kind::SourceChanged);
  EXPECT_TRUE(std::filesystem::exists(root_ / "zero"));
  ASSERT_TRUE(owned_directory::rename_exclusive(dir, "zero", dir, "free"));
  EXPECT_EQ(owned_directory::rename_exclusive(dir, "free", dir, "file").error().kind(),
            Kind::UnsafePath);
}

TEST_F(FileAccessTest, RemoveContentsStaysInsideAndRespectsDepth) {
  std::filesystem::create_directory(root_ / "keep");
  put(root_ / "keep" / "k", "k");
  std::filesystem::create_directories(root_ / "work" / "x" / "y");
  put(root_ / "work" / "x" / "y" / "f", "f");
  // A link out of the tree: the link has to go, while the directory it points to keeps its file.
  std::filesystem::create_directory_symlink(root_ / "keep", root_ / "work" / "escape");
  auto work = open_root().directory("work").value();
  ASSERT_TRUE(owned_directory::remove_contents(work, control()));
  EXPECT_TRUE(entries(root_ / "work").empty());
  EXPECT_EQ(slurp(root_ / "keep" / "k"), "k");

  // Three nested levels against a depth of 1, so the removal has to stop with a fault instead of
  // going further down.
  std::filesystem::create_directories(root_ / "work" / "1" / "2" / "3");
  EXPECT_EQ(owned_directory::remove_contents(work, control(1)).error().kind(), Kind::LimitExceeded);
}

TEST_F(FileAccessTest, FileIdentityTracksChangesAndJson) {
  put(root_ / "f", "a");
  auto first = file_access::FileIdentity::at(root_ / "f").value();
  EXPECT_EQ(file_access::FileIdentity::at(root_ / "f").value(), first);
  // Changes the mode and leaves the inode alone. The identity read earlier is a value and does not
  // follow the file, which is why the two can be compared.
  std::filesystem::permissions(root_ / "f", std::filesystem::perms::owner_read);
  auto chmodded = file_access::FileIdentity::at(root_ / "f").value();
  EXPECT_NE(chmodded.mode, first.mode);
  EXPECT_EQ(chmodded.inode, first.inode);
  EXPECT_EQ(file_access::FileIdentity::at(root_ / "missing").error().kind(), Kind::SourceChanged);

  // A directory is the same while its device, inode, mode and platform identifier are.
  const file_access::FileIdentity held{1, 2, 4096, 040700, {5, 6}, {7, 8}, std::nullopt};
  // Each change alters a single field of the identity, so a wrong answer points at the field
  // responsible.
  struct Row {
    const char* what;
    void (*change)(file_access::FileIdentity&);
    bool same;
  };
  const Row rows[] = {
      {"unchanged", [](file_access::FileIdentity&) {}, true},
      {"size", [](file_access::FileIdentity& i) { i.bytes = 8192; }, true},
      {"modified", [](file_access::FileIdentity& i) { i.modified.nanoseconds = 7; }, true},
      {"changed", [](file_access::FileIdentity& i) { i.changed.seconds = 9; }, true},
      {"device", [](file_access::FileIdentity& i) { i.device = 3; }, false},
      {"inode", [](file_access::FileIdentity& i) { i.inode = 3; }, false},
      {"permissions", [](file_access::FileIdentity& i) { i.mode = 040755; }, false},
      {"type", [](file_access::FileIdentity& i) { i.mode = 0100700; }, false},
      {"platform id",
       [](file_access::FileIdentity& i) { i.windows_file_id = std::array<std::uint8_t, 16>{}; },
       false},
  };
  for (const auto& row : rows) {
    // Every row starts from a fresh copy, so changes do not add up from one row to the next.
    auto now = held;
    row.change(now);
    EXPECT_EQ(file_access::same_directory(held, now), row.same) << row.what;
  }

  // The negative seconds stand for a time before the epoch and must survive being written and read
  // back.
  file_access::FileIdentity id{1, 2, 0, 420, {5, 6}, {-7, 8}, std::nullopt};
  // The absent platform identifier is left out of the text altogether and not written as null.
  const std::string text = file_access::write_file_identity(id);
  EXPECT_EQ(text,
            R"({"device":1,"inode":2,"bytes":0,"mode":420,"modified":[5,6],"changed":[-7,8]})");
  EXPECT_EQ(file_access::read_file_identity(text).value(), id);
  // Refused for the unknown key x; the other fields are all present and well formed.
  EXPECT_FALSE(file_access::read_file_identity(
      R"({"device":1,"inode":2,"bytes":0,"mode":420,"modified":[5,6],"changed":[7,8],"x":1})"));
  auto missing = file_access::read_file_identity(
      R"({"device":1,"inode":2,"bytes":0,"mode":420,"modified":[5,6]})");
  ASSERT_FALSE(missing);
  // The name may appear in the path or in the message. When neither search finds it, the sum is
  // npos twice, which wraps to the same value as the product on the right; a hit in either makes
  // the two differ.
  EXPECT_NE(missing.error().path.find("changed") + missing.error().message.find("changed"),
            2 * std::string::npos);
}

TEST(StageIdentity, ValidityAndMatching) {
  // Numbers are held as text: leading zeros are accepted, while a sign or an empty string is not.
  // The largest accepted value is 2^64 - 1, and one more is refused as not fitting in 64 bits. A
  // volume must be in lower case.
  const struct {
    const char* device;
    const char* file;
    const char* volume;
    bool valid;
  } cases[] = {
      {"007", "1", nullptr, true},
      {"+7", "1", nullptr, false},
      {"-7", "1", nullptr, false},
      {"", "1", nullptr, false},
      {"18446744073709551616", "1", nullptr, false},
      {"18446744073709551615", "1", nullptr, true},
      {"1", "1", "6f1c2d3e-4b5a-4c6d-8e7f-000000000001", true},
      {"1", "1", "6F1C2D3E-4B5A-4C6D-8E7F-000000000001", false},
  };
  for (const auto& c : cases) {
    file_access::StageIdentity id{c.device, c.file,
                                  c.volume ? std::optional<std::string>(c.volume) : std::nullopt};
    EXPECT_EQ(id.valid(), c.valid) << c.device << " " << (c.volume ? c.volume : "");
  }
  // Equality compares the text and not the number, so 007 differs from 7 although both are valid.
  EXPECT_NE(file_access::StageIdentity::from(7, 1),
            (file_access::StageIdentity{"007", "1", std::nullopt}));
  file_access::StageIdentity with_volume{"7", "1", "6f1c2d3e-4b5a-4c6d-8e7f-000000000001"};
  // The numbers agree, but an identity that names a volume does not match on the numbers alone.
  EXPECT_FALSE(with_volume.matches(7, 1));
  // An absent volume leaves its key out. Reading is strict in turn: an unknown key is refused, and
  // so is a volume that is not a string.
  EXPECT_EQ(*file_access::StageIdentity::from(7, 1).write(), R"({"deviceId":"7","fileId":"1"})");
  EXPECT_FALSE(file_access::StageIdentity::read(R"({"deviceId":"7","fileId":"1","x":"y"})"));
  EXPECT_FALSE(file_access::StageIdentity::read(R"({"deviceId":"7","fileId":"1","volumeUuid":1})"));
}

TEST_F(FileAccessTest, StageCapturedWithoutVolumeMatchesAgain) {
  std::filesystem::create_directory(root_ / "stage");
  auto stage = open_root().directory("stage").value();
  // The identity is captured from the open handle, and no volume is recorded for it. The
  // comparison then rests on device and file, which is enough to tell the other directory apart.
  auto id = file_access::StageIdentity::capture(stage);
  EXPECT_FALSE(id.volumeUuid);
  EXPECT_TRUE(id.matches_directory(stage));
  std::filesystem::create_directory(root_ / "other");
  EXPECT_FALSE(id.matches_directory(open_root().directory("other").value()));
}

// The data folder the copy holds is moved aside, and then another folder is put at its path: each
// helper handed a path of the data folder acts in the folder held, and what is at the path is
// neither written nor taken for it. A path elsewhere is still checked at the path.
TEST(HeldDataFolder, EachHelperActsInTheFolderHeldWhereverItIs) {
  namespace test_support = caldermoss::test_support;
  const test_support::TempDir tmp;
  const auto base = file_access::canonicalize(tmp.path()).value();
  const auto data = base / "data";
  // Fills a folder with the same layout each time, and the tag in its files tells which of the two
  // folders a later read came from.
  const auto fill = [](const std::filesystem::path& dir, bool another) {
    const std::string tag = another ? "another" : "held";
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir / "place");
    std::filesystem::create_directory(dir / "source");
    std::ofstream(dir / "source/index") << "index of " << tag;
    std::ofstream(dir / "record.json") << R"({"of":")" << tag << R"("})";
    // Made owner-only because a record readable by others would be refused before its content
    // could be compared.
    std::filesystem::permissions(dir / "record.json", std::filesystem::perms::owner_read);
  };
  const auto identity = [](const std::filesystem::path& p) {
    struct stat st {};
    // Uses lstat, so a link would be identified as itself and not as what it points to.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::pair{st.st_dev, st.st_ino};
  };
  std::filesystem::create_directory(base / "outside");

  for (const auto how : test_support::kTakenAway) {
    SCOPED_TRACE(test_support::to_string(how));
    // Each way of taking the folder away gets its own name, so the folder left by one round does
    // not stand in the way of the next.
    const auto aside = base / ("aside " + std::string(test_support::to_string(how)));
    // Opened inside the callback below through the data path and used again after the folder is
    // taken away, to show that a handle obtained earlier remains recognised.
    std::optional<file_access::SourceDirectory> place;
    test_support::hold_and_take_away(data, aside, how, fill, [&] {
      place = file_access::SourceDirectory::open_place(data / "place").value();
    });
    // Taken before any helper runs and compared afterwards, so a write that went to the path
    // instead of the held folder shows up.
    const auto at_the_path = test_support::tree_of(data);
    // A lambda, so that a failed ASSERT leaves the other case to run.
    [&] {
      const std::string record = R"({"written":true})";
      EXPECT_TRUE(private_records::write_record_bytes(data, "written.json", record));
      EXPECT_EQ(slurp(aside / "written.json"), record);
      // A failed read becomes an empty string, which fails the comparison without the missing
      // value being accessed.
      EXPECT_EQ(private_records::read_record_bytes(data, "record.json").value_or(""),
                R"({"of":"held"})");
      EXPECT_TRUE(private_records::create_directory(data / "made"));
      EXPECT_TRUE(std::filesystem::is_directory(aside / "made"));
      EXPECT_TRUE(private_records::create_private_directories(data / "deep/er"));
      EXPECT_TRUE(std::filesystem::is_directory(aside / "deep/er"));
      EXPECT_TRUE(private_records::sync_directory(data / "deep"));
      const auto held = private_records::private_directory(data);
      ASSERT_TRUE(held);
      // Compares the device and inode reported for the data path with those of the folder now
      // lying aside.
      EXPECT_EQ((std::pair{held->device, held->inode}), identity(aside));

      EXPECT_TRUE(place->revalidate());
      EXPECT_TRUE(place->check_canonical_path());
      EXPECT_TRUE(place->current_picked());
      // Opened anew by the old path, in contrast to the handle above, and expected to land in the
      // same folder.
      auto again = file_access::SourceDirectory::open_place(data / "place");
      ASSERT_TRUE(again);
      EXPECT_EQ((std::pair{again->identity().device, again->identity().inode}),
                identity(aside / "place"));
      auto source = file_access::SourceDirectory::open_matching(data / "source",
                                                                file_access::identities_equal);
      ASSERT_TRUE(source);
      TestControl control;
      // Both ends are given below the data path: the index is read from the held source, and the
      // copy must appear in the held folder too.
      EXPECT_TRUE(source->snapshot(data / "snapshot", control));
      EXPECT_EQ(slurp(aside / "snapshot"), "index of held");
    }();
    EXPECT_EQ(test_support::tree_of(data), at_the_path) << "what is at the path was written";
    // Where nothing was put at the path, it must still be empty, since a helper could also go
    // wrong by making the folder again.
    EXPECT_EQ(std::filesystem::exists(data), how == test_support::TakenAway::another_at_its_path);

    // A folder outside the data folder is still known by its path.
    auto outside = file_access::SourceDirectory::open_place(base / "outside");
    ASSERT_TRUE(outside);
    // In a later round the target already exists from the round before; it is an empty directory,
    // which a rename of a directory may replace.
    std::filesystem::rename(base / "outside", base / "outside moved");
    std::filesystem::create_directory(base / "outside");
    EXPECT_EQ(outside->revalidate().error().kind(), Kind::SourceChanged);
    // Clears the path so that the next round can create its own folder there; it does nothing when
    // the path is already empty.
    std::filesystem::remove_all(data);
  }
}

}  // namespace

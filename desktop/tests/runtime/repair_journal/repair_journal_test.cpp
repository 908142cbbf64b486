/*
 * Exercises the repair journal, which lets a runtime replacement be undone or finished after a
 * crash. A replacement writes an intent into a slot, moves the live directory into that slot as a
 * backup, puts the staged directory in its place and then writes complete.json; recovery reads
 * these records and decides which directory stays live. Two wrapper journals interrupt a real
 * repair at chosen points, one by killing the process and one by moving the data folder. The
 * remaining tests write damaged or foreign records by hand and expect a refusal that leaves the
 * directories in place.
 */
#include "runtime/repair_journal/repair_journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "repair_fixture/repair_fixture.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/ownership/runtime_ownership.hpp"
#include "runtime/retirement/backups.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::repair_journal {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using repair_fixture::ActiveStore;
using store::ReplacementJournal;
using store::ReplacementSlot;
using store::RuntimeStore;
using test_support::read_file;
using test_support::write_file;

// Every entry below the store root with its inode and, for files, its content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself, so a link swapped for its target shows up as a change.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // The inode catches a file that was deleted and written again with the same content, which a
    // comparison of contents would miss.
    std::string value = std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode))
      value += ":" + read_file(entry.path());
    out[fs::relative(entry.path(), root).string()] = value;
  }
  return out;
}

// The points of a replacement after which the process can die, in the order in which a repair
// reaches them.
enum class Step { intent, displaced, installed, complete };

// Passes every call on to the real journal and kills the process right after one step of a
// replacement, as a crash would.
class KillingJournal : public ReplacementJournal {
 public:
  KillingJournal(ReplacementJournal& inner, Step at) : inner_(inner), at_(at) {}

  std::expected<bool, RuntimeSetupError> recover(const RuntimeStore& s,
                                                 std::string_view key) override {
    return inner_.recover(s, key);
  }
  std::expected<std::unique_ptr<ReplacementSlot>, RuntimeSetupError> begin(
      const RuntimeStore& s, std::string_view key, const fs::path& version,
      const fs::path& staged) override {
    auto slot = inner_.begin(s, key, version, staged);
    // The intent is on disk once the inner begin has succeeded, and no directory has been moved
    // yet.
    kill_at(Step::intent);
    if (!slot)
      return std::unexpected(slot.error());
    return std::make_unique<Slot>(std::move(*slot), this);
  }
  std::expected<void, RuntimeSetupError> record_unused_runtime(const RuntimeStore& s,
                                                               std::string_view key,
                                                               const fs::path& version) override {
    // The staged directory has just been moved in and "active.json" written.
    kill_at(Step::installed);
    // With Step::installed the process is already dead here, so the record of an unused runtime is
    // still to be made and recovery has to supply it.
    return inner_.record_unused_runtime(s, key, version);
  }
  std::expected<bool, RuntimeSetupError> has_pending_retirement(const RuntimeStore& s,
                                                                std::string_view key) override {
    return inner_.has_pending_retirement(s, key);
  }

 private:
  // Wraps the real slot so that the steps taken after begin can be interrupted too. It keeps a
  // plain pointer to the journal, which must therefore outlive it.
  struct Slot : ReplacementSlot {
    Slot(std::unique_ptr<ReplacementSlot> i, KillingJournal* j) : inner(std::move(i)), journal(j) {}
    std::expected<void, RuntimeSetupError> displace(const fs::path& version) override {
      // The inner call runs first, so the kill lands after the move has happened and before the
      // caller learns of it.
      auto done = inner->displace(version);
      journal->kill_at(Step::displaced);
      return done;
    }
    std::expected<void, RuntimeSetupError> restore(const fs::path& version) override {
      return inner->restore(version);
    }
    std::expected<void, RuntimeSetupError> record_installation(const fs::path& version) override {
      // Here complete.json has been written already, so the kill leaves a finished repair whose
      // caller never heard back.
      auto done = inner->record_installation(version);
      journal->kill_at(Step::complete);
      return done;
    }
    std::unique_ptr<ReplacementSlot> inner;
    KillingJournal* journal;
  };

  // SIGKILL cannot be caught, so no destructor or handler gets to tidy up, just as in a real
  // crash.
  void kill_at(Step step) const {
    if (step == at_)
      ::raise(SIGKILL);
  }

  ReplacementJournal& inner_;
  Step at_;
};

// Up to the displacement, recovery goes back to the original directory; once the new one is in
// place, it goes forward and finishes the record. Killed at "displaced", for example, the live
// path is empty and the backup returns; killed at "installed", the new directory stays and
// recovery writes complete.json itself.
TEST(RepairJournal, ARepairKilledAfterAnyStepIsRecoveredOnceAndForAll) {
  struct Case {
    const char* name;
    Step step;
    bool original_back;  // the displaced directory is live again, else the installed one
  };
  const Case cases[] = {
      {"intent written", Step::intent, true},
      {"displaced", Step::displaced, true},
      {"installed", Step::installed, false},
      {"complete", Step::complete, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own store, because a slot left by an earlier row would change the count
    // and the recovery below.
    ActiveStore fixture;
    const DirectoryIdentity original = fixture.live_identity();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner, so exceptions are swallowed and _exit ends
    // it without running the destructors of its copy of the fixture. Status 3 means the chosen
    // step was never reached, and the check for SIGKILL in the parent then fails.
    if (child == 0) {
      KillingJournal killing(fixture.journal(), c.step);
      try {
        fixture.repair(killing);
      } catch (...) {
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // Read before recovery, while the journal is still as the dead process left it.
    auto journal = read_journal(fixture.store(), fixture.key());
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->slots.size(), 1u);
    const RepairIntent intent = journal->slots[0].intent();
    EXPECT_EQ(intent.displaced, original);

    EXPECT_EQ(recover(fixture.store(), fixture.key()), true);
    EXPECT_EQ(fixture.live_identity(), c.original_back ? original : intent.installed);
    // This slot was read before recovery, but complete and validate_backup look at the disk when
    // called, so they report the state after it.
    const RepairSlot& slot = journal->slots[0];
    EXPECT_EQ(slot.complete(), !c.original_back);
    // After going back, the backup has left the slot and is live again; after going forward, it
    // stays in the slot.
    EXPECT_EQ(slot.validate_backup(), !c.original_back);
    if (!c.original_back) {
      // The installed directory is recorded as used by nobody.
      auto receipt = runtime_ownership::read_receipt(
          *runtime_ownership::receipt_path(fixture.store().root(), intent.installed));
      ASSERT_TRUE(receipt);
      EXPECT_EQ(receipt->owner,
                runtime_ownership::RuntimeUseOwner{runtime_ownership::SettledOwner{}});
    }

    // A second recovery still answers true because the slot is still there, but it must not
    // create, rewrite or move an entry.
    const auto settled = snapshot(fixture.store().root());
    EXPECT_EQ(recover(fixture.store(), fixture.key()), true);
    EXPECT_EQ(snapshot(fixture.store().root()), settled);
  }
}

// Passes every call on to the real journal; the first recovery an activation asks for first runs
// `before`, so what the activation does next meets the data folder as `before` left it.
class MovingJournal : public ReplacementJournal {
 public:
  MovingJournal(ReplacementJournal& inner, std::function<void()> before)
      : inner_(inner), before_(std::move(before)) {}
  std::expected<bool, RuntimeSetupError> recover(const RuntimeStore& s,
                                                 std::string_view key) override {
    // The exchange empties the member before the callback runs, so a later recovery or a callback
    // that throws cannot set it off twice.
    if (before_)
      std::exchange(before_, nullptr)();
    return inner_.recover(s, key);
  }
  std::expected<std::unique_ptr<ReplacementSlot>, RuntimeSetupError> begin(
      const RuntimeStore& s, std::string_view key, const fs::path& version,
      const fs::path& staged) override {
    return inner_.begin(s, key, version, staged);
  }
  std::expected<void, RuntimeSetupError> record_unused_runtime(const RuntimeStore& s,
                                                               std::string_view key,
                                                               const fs::path& version) override {
    return inner_.record_unused_runtime(s, key, version);
  }
  std::expected<bool, RuntimeSetupError> has_pending_retirement(const RuntimeStore& s,
                                                                std::string_view key) override {
    return inner_.has_pending_retirement(s, key);
  }

 private:
  ReplacementJournal& inner_;
  std::function<void()> before_;
};

// A runtime replaced, a manifest written and a retired version removed while the running copy's
// data folder is moved aside, and then swapped for another folder: all of it happens in the
// folder held, nothing is made or changed at the path.
TEST(HeldDataFolder, ARepairAndItsRecordsGoToTheFolderHeldWhereverItIs) {
  ActiveStore fixture;
  const fs::path data = fixture.data_directory();
  // With a link in the path, the name held and the name compared below could differ for the same
  // folder.
  ASSERT_EQ(fs::canonical(data), data) << "the row needs a temporary folder without links";
  // The open descriptor follows the directory through renames, and it is what ties later work to
  // this folder instead of its path.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  // Must be on the same file system as the data folder, since rename cannot move a directory from
  // one to another and would throw.
  const test_support::TempDir outside;
  const fs::path aside = outside / "aside";
  // These paths are relative so that they can be joined to the data folder at its usual place or
  // to the one moved aside.
  const fs::path runtime = fs::path("managed-runtime");
  const fs::path live = runtime / "versions" / fixture.key();
  const fs::path retired = runtime / "versions" / ".retired-copy";
  const fs::path stage = runtime / "staging" / "candidate";
  // Brings the folder back when a failed assertion leaves the test early. It is declared after the
  // fixture and the outer temporary folder, so it runs before either is destroyed. Error codes are
  // used because a destructor must not throw.
  struct Putback {
    fs::path from, to;
    ~Putback() {
      std::error_code ec;
      // After a row that ran to its end nothing lies aside, and the folder at its path must then
      // be left alone.
      if (!fs::exists(from, ec))
        return;
      fs::remove_all(to, ec);
      fs::rename(from, to, ec);
    }
  } putback{aside, data};

  struct Case {
    const char* name;
    bool another_folder;
  };
  for (const Case c : {Case{"moved aside", false}, Case{"another folder at its path", true}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data / retired / "bin");
    fs::create_directories(data / stage);
    std::string theirs;
    // Runs inside the repair, at its first recovery, so the repair begins with the folder at its
    // path and goes on with it elsewhere.
    MovingJournal moving(fixture.journal(), [&] {
      fs::rename(data, aside);
      if (c.another_folder) {
        fs::create_directories(data / runtime / "versions" / fixture.key());
        write_file(data / live / "theirs", "another copy's");
        theirs = "another copy's";
      }
    });
    const std::string before = read_file(data / live / "bin" / "tool");
    fixture.repair(moving);
    // Both calls are given paths below the usual place, where the folder no longer is; the checks
    // below look for their effect in the folder moved aside.
    ASSERT_TRUE(candidates::write_manifest(data / stage, "{\"signed\":true}"));
    ASSERT_TRUE(retirement::remove_retired(data / retired));

    EXPECT_NE(read_file(aside / live / "bin" / "tool"), before) << "the copy was not put in place";
    EXPECT_EQ(read_file(aside / stage / std::string(store::kManifestFileName)),
              "{\"signed\":true}");
    EXPECT_FALSE(fs::exists(aside / retired));
    auto journal = read_journal(fixture.store(), fixture.key());
    ASSERT_TRUE(journal);
    ASSERT_FALSE(journal->slots.empty());
    // Slot paths are spelled with the usual place, so they are made relative and joined to where
    // the folder is now.
    for (const auto& slot : journal->slots)
      EXPECT_EQ(read_file(aside / fs::relative(slot.path(), data) / "complete.json"), "1");
    if (c.another_folder) {
      EXPECT_EQ(read_file(data / live / "theirs"), theirs);
      // The full listing is compared because a stray file or directory anywhere in the other
      // folder would show that something was written by path.
      std::vector<std::string> there;
      for (const auto& entry : fs::recursive_directory_iterator(data))
        there.push_back(fs::relative(entry.path(), data).string());
      std::sort(there.begin(), there.end());
      EXPECT_EQ(there, (std::vector<std::string>{"managed-runtime", "managed-runtime/versions",
                                                 live.string(), (live / "theirs").string()}))
          << "written by path, not in the folder held";
      // The other folder must go first, since a directory cannot be renamed onto one that is not
      // empty.
      fs::remove_all(data);
    } else {
      EXPECT_FALSE(fs::exists(data)) << "the folder was made again at its path";
    }
    // The descriptor held still refers to this same directory, so the next row starts with path
    // and descriptor in agreement again.
    fs::rename(aside, data);
  }
}

TEST(RepairJournal, CompletionRecordHoldsExactlyTheNumberOne) {
  struct Case {
    const char* text;
    std::expected<bool, RuntimeSetupError> complete;
  };
  // A final newline is allowed, but a number that merely equals one, such as 1.0, is not, and
  // neither is anything after the first value.
  const Case cases[] = {
      {"1", true},
      {"1\n", true},
      {"2", std::unexpected(codes::repair_journal_invalid)},
      {"1.0", std::unexpected(codes::repair_journal_invalid)},
      {"true", std::unexpected(codes::repair_journal_invalid)},
      {"", std::unexpected(codes::repair_journal_invalid)},
      {"1 1", std::unexpected(codes::repair_journal_invalid)},
  };
  ActiveStore fixture;
  fixture.repair();
  auto journal = read_journal(fixture.store(), fixture.key());
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->slots.size(), 1u);
  const RepairSlot& slot = journal->slots[0];
  EXPECT_EQ(read_file(slot.path() / "complete.json"), "1");
  // The same slot object is used throughout, so each answer must come from the file as it is now
  // and not from an earlier reading.
  for (const Case& c : cases) {
    write_file(slot.path() / "complete.json", c.text);
    EXPECT_EQ(slot.complete(), c.complete) << c.text;
    // Recovery refuses the whole key while the record stays damaged.
    EXPECT_EQ(recover(fixture.store(), fixture.key()), c.complete) << c.text;
  }
}

// A journal with a single slot and no live runtime, so that the reading of records can be tested
// apart from a real repair.
class JournalRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.ensure());
    fs::create_directories(slot);
  }
  // Matches the slot directory in key and name and holds two different identities. The rows below
  // change one thing at a time, so a refusal has one cause.
  json::Value valid_intent() const {
    RepairIntent intent;
    intent.key = key;
    intent.slot = slot.filename().string();
    intent.displaced = {7, 1, CreationTime{1700000000, 1}};
    intent.installed = {7, 2, CreationTime{1700000000, 2}};
    intent.boot_id = std::string(repair_fixture::kOtherBoot);
    return intent_json(intent);
  }
  std::expected<RepairRetirement, RuntimeSetupError> read_with(const std::string& text) {
    write_file(slot / "intent.json", text);
    return read_journal(store, key);
  }

  test_support::TempDir dir;
  // The members are initialised in this order, and the slot path is built from the store and the
  // key, so both must stay above it.
  RuntimeStore store{dir.path()};
  std::string key = "1.4.2-b1";
  fs::path slot = store.root() / "repair-journal" / key / ".tmpAbC123";
};

TEST_F(JournalRecords, IntentIsAcceptedOnlyWhenItBelongsToItsSlot) {
  const auto with = [&](auto change) {
    json::Value v = valid_intent();
    change(v);
    return v.dump(2);
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The rows show which members are bound to their surroundings: key and slot must equal the
  // directory names the file lies under, and displaced and installed must differ. The boot id may
  // be absent but not malformed, while owners_settled may not be absent.
  const Case cases[] = {
      {"as written", valid_intent().dump(2), true},
      {"no boot id", with([](json::Value& v) { v.erase("boot_id"); }), true},
      {"array form",
       [&] {
         // Drops the names of the outer members and keeps their order; the identities inside stay
         // objects.
         const json::Value object = valid_intent();
         json::Value a = json::Value::array();
         for (const auto& [name, member] : object.items())
           a.push_back(member);
         return a.dump();
       }(),
       true},
      {"schema 2", with([](json::Value& v) { v["schema_version"] = 2; }), false},
      {"extra member", with([](json::Value& v) { v["note"] = "x"; }), false},
      {"other slot", with([](json::Value& v) { v["slot"] = ".tmpZZZZZZ"; }), false},
      {"other key", with([](json::Value& v) { v["key"] = "1.4.2-b2"; }), false},
      {"bad boot id", with([](json::Value& v) { v["boot_id"] = "not-a-boot"; }), false},
      {"same directories", with([](json::Value& v) { v["installed"] = v["displaced"]; }), false},
      {"no owners_settled", with([](json::Value& v) { v.erase("owners_settled"); }), false},
      {"too large", valid_intent().dump(2) + std::string(8193, ' '), false},
  };
  for (const Case& c : cases) {
    auto journal = read_with(c.text);
    if (c.accepted) {
      ASSERT_TRUE(journal) << c.name;
      ASSERT_EQ(journal->slots.size(), 1u) << c.name;
      EXPECT_EQ(journal->slots[0].intent().slot, ".tmpAbC123");
    } else {
      EXPECT_EQ(journal.error(), codes::repair_journal_invalid) << c.name;
    }
  }

  // The text behind the link is valid and would be accepted as a plain file, so the refusal is due
  // to the link alone.
  fs::remove(slot / "intent.json");
  write_file(dir / "elsewhere.json", valid_intent().dump(2));
  fs::create_symlink(dir / "elsewhere.json", slot / "intent.json");
  EXPECT_EQ(read_journal(store, key).error(), codes::repair_journal_invalid);
}

TEST_F(JournalRecords, ASlotWithoutIntentIsIgnoredUnlessItHoldsSomething) {
  // SetUp made the slot directory but put nothing in it, as when a process dies between creating
  // the slot and writing the intent.
  auto journal = read_journal(store, key);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->slots.empty());
  EXPECT_FALSE(journal->pending);
  EXPECT_EQ(recover(store, key), false);

  // A directory named runtime without an intent cannot be explained, so it is not listed as a slot
  // but reported as pending, and recovery answers true instead of false.
  fs::create_directory(slot / "runtime");
  journal = read_journal(store, key);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->slots.empty());
  EXPECT_TRUE(journal->pending);
  EXPECT_EQ(recover(store, key), true);

  // A plain file among the slots makes the whole reading fail and is not skipped.
  write_file(store.root() / "repair-journal" / key / "stray", "x");
  EXPECT_EQ(read_journal(store, key).error(), codes::path_invalid);
}

TEST(RepairJournal, RecoveryRefusesWhatTheJournalCannotExplain) {
  // Two unfinished repairs for one missing live directory.
  {
    ActiveStore fixture;
    const fs::path key_dir = fixture.journal_directory();
    for (const char* name : {".tmpAAAAAA", ".tmpBBBBBB"}) {
      fs::create_directories(key_dir / name / "runtime");
      RepairIntent intent;
      intent.key = fixture.key();
      intent.slot = name;
      // The identity is taken from the directory really in the slot, so both backups are valid and
      // either could be restored.
      intent.displaced = *mac_identity(key_dir / name / "runtime");
      intent.installed = {1, 1, std::nullopt};
      write_file(key_dir / name / "intent.json", intent_json(intent).dump(2));
    }
    // With the live directory gone, recovery would have to choose between the two backups. It must
    // refuse and leave both where they are.
    fs::remove_all(fixture.live());
    EXPECT_EQ(recover(fixture.store(), fixture.key()).error(), codes::repair_journal_invalid);
    EXPECT_TRUE(fs::exists(key_dir / ".tmpAAAAAA" / "runtime"));
    EXPECT_TRUE(fs::exists(key_dir / ".tmpBBBBBB" / "runtime"));
  }
  // A backup beside a live directory that is not the one the repair installed.
  {
    ActiveStore fixture;
    const fs::path staged = fixture.stage();
    auto slot = begin(fixture.store(), fixture.key(), fixture.live(), staged);
    ASSERT_TRUE(slot);
    ASSERT_TRUE(slot->displace(fixture.live()));
    // This empty directory is neither the displaced one nor the staged one. Recovery must not move
    // the backup over it, nor mark the repair complete.
    fs::create_directory(fixture.live());
    EXPECT_EQ(recover(fixture.store(), fixture.key()).error(), codes::repair_journal_invalid);
    EXPECT_FALSE(fs::exists(slot->path() / "complete.json"));
  }
}

TEST(RepairJournal, BeginRefusesBadKeysAndPathsBeforeTouchingAnything) {
  ActiveStore fixture;
  const fs::path staged = fixture.stage();
  const fs::path journal_root = fixture.store().root() / "repair-journal";
  // Removed so that its absence at the end proves that the refused calls created nothing.
  fs::remove_all(journal_root);

  // The key becomes a directory name, so empty, overlong, hidden and nested names are refused, by
  // recover as well as by begin.
  for (const std::string& key :
       {std::string(), std::string(181, 'a'), std::string(".x"), std::string("a/b")}) {
    EXPECT_EQ(begin(fixture.store(), key, fixture.live(), staged).error(),
              codes::active_receipt_invalid)
        << key;
    EXPECT_EQ(recover(fixture.store(), key).error(), codes::active_receipt_invalid) << key;
  }
  // The live and the staged directory are given in each other's place.
  EXPECT_EQ(begin(fixture.store(), fixture.key(), staged, fixture.live()).error(),
            codes::repair_journal_invalid);
  EXPECT_FALSE(fs::exists(journal_root));
  // Nothing to recover creates nothing either.
  EXPECT_EQ(recover(fixture.store(), fixture.key()), false);
  EXPECT_FALSE(fs::exists(journal_root));
}

TEST(RepairJournal, SlotMovesOnlyTheDirectoriesItsIntentNames) {
  ActiveStore fixture;
  const fs::path staged = fixture.stage();
  auto slot = begin(fixture.store(), fixture.key(), fixture.live(), staged);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->intent().displaced, fixture.live_identity());
  EXPECT_EQ(slot->intent().installed, *mac_identity(staged));
  EXPECT_EQ(slot->path().filename().string().substr(0, 4), ".tmp");
  // Four characters of prefix and six more, as in .tmpAbC123.
  EXPECT_EQ(slot->path().filename().string().size(), 10u);
  // Activation recorded the first version as used by nobody.
  EXPECT_TRUE(slot->intent().owners_settled);
  EXPECT_EQ(slot->validate_backup(), false);

  // Another directory put in place of the live one after the intent was written.
  const fs::path aside = fixture.store().root() / "aside";
  // Moved and not deleted, because the same directory has to come back with its identity for the
  // steps that follow.
  fs::rename(fixture.live(), aside);
  fs::create_directory(fixture.live());
  // The path is right but the identity is not, so the move is refused and the newcomer stays in
  // place.
  EXPECT_EQ(slot->displace(fixture.live()).error(), codes::repair_journal_invalid);
  EXPECT_TRUE(fs::is_directory(fixture.live()));
  fs::remove(fixture.live());
  fs::rename(aside, fixture.live());

  ASSERT_TRUE(slot->displace(fixture.live()));
  EXPECT_EQ(slot->validate_backup(), true);
  // The staged directory is not what the intent displaced, and restoring needs the place free.
  fs::rename(staged, fixture.live());
  EXPECT_EQ(slot->restore(fixture.live()).error(), codes::repair_journal_invalid);
  // The live path is empty again after this, so recording an installation finds no directory there
  // and fails with io_failed, and restore can then succeed.
  fs::rename(fixture.live(), staged);
  EXPECT_EQ(slot->record_installation(fixture.live()).error(), codes::io_failed);
  ASSERT_TRUE(slot->restore(fixture.live()));
  EXPECT_EQ(fixture.live_identity(), slot->intent().displaced);
  EXPECT_EQ(slot->validate_backup(), false);

  // A backup replaced by a link is not a backup.
  fs::create_directory_symlink(fixture.live(), slot->backup_path());
  EXPECT_EQ(slot->validate_backup().error(), codes::path_invalid);
}

}  // namespace
}  // namespace caldermoss::runtime::repair_journal

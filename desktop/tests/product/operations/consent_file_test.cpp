/*
 * Tests the consent record from its text form up to the file on disk. Pure tests cover decoding,
 * validation, calendar days, usage marks and how a new snapshot follows from the last one. The
 * others open a PreferenceStore on a temporary folder and check what it writes, with which modes,
 * and what it refuses to read. One test holds the data folder by descriptor, moves it away and
 * puts another in its place, to show that the store follows the folder held and not the path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "data_folder/data_folder.hpp"
#include "product/operations/preference_store/preference_store.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::product_operations::preference_store {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A lower-case UUID with version digit 4 and variant digit 8; the identifier cases below break one
// of these properties at a time.
constexpr std::string_view kId = "abcdef12-1234-4123-8123-123456789abc";

// Builds the record as raw text, so a case can hold values that break the rules, such as revision
// 0. Arguments are spliced in as JSON: a string brings its own quotes and null is passed bare. The
// member order matters, because the round-trip test compares the output of encode with this text
// byte for byte.
std::string record(
    std::string_view revision = "1",
    std::string_view id = "\"abcdef12-1234-4123-8123-123456789abc\"",
    std::string_view usage = "true",
    std::string_view metrics = R"({"activated":false,"usefulTask":false,"activityDay":null})") {
  return std::string(R"({"schemaVersion":1,"revision":)") + std::string(revision) + R"(,"usage":)" +
         std::string(usage) + R"(,"diagnostics":false,"installationId":)" + std::string(id) +
         R"(,"metrics":)" + std::string(metrics) + "}";
}

TEST(ConsentRecord, ReadsOnlyWellFormedRecordsThatKeepTheRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // insert(1, ...) puts a member right after the opening brace, so the repeated case holds usage
  // twice with the same value and is still refused. Members that may be null must still be written
  // out. The largest revision is 2^53 - 1. With both choices off, a record may carry neither an
  // identifier nor a mark.
  const Case cases[] = {
      {"as written", record(), true},
      {"trailing whitespace", record() + " \n\t", true},
      {"trailing text", record() + "x", false},
      {"an extra member", record().insert(1, R"("extra":1,)"), false},
      {"a repeated member", record().insert(1, R"("usage":true,)"), false},
      {"identifier omitted",
       R"({"schemaVersion":1,"revision":1,"usage":false,"diagnostics":false,"metrics":{"activated":false,"usefulTask":false,"activityDay":null}})",
       false},
      {"day omitted",
       record("1", "\"abcdef12-1234-4123-8123-123456789abc\"", "true",
              R"({"activated":false,"usefulTask":false})"),
       false},
      {"revision 0", record("0"), false},
      {"largest revision", record("9007199254740991"), true},
      {"revision 2^53", record("9007199254740992"), false},
      {"upper-case identifier", record("1", "\"ABCDEF12-1234-4123-8123-123456789ABC\""), false},
      {"version digit 5", record("1", "\"abcdef12-1234-5123-8123-123456789abc\""), false},
      {"variant c", record("1", "\"abcdef12-1234-4123-c123-123456789abc\""), false},
      {"both off and empty", record("1", "null", "false"), true},
      {"both off with an identifier",
       record("1", "\"abcdef12-1234-4123-8123-123456789abc\"", "false"), false},
      {"both off with a mark",
       record("1", "null", "false", R"({"activated":true,"usefulTask":false,"activityDay":null})"),
       false},
      {"a leap day",
       record("1", "\"abcdef12-1234-4123-8123-123456789abc\"", "true",
              R"({"activated":false,"usefulTask":false,"activityDay":"2024-02-29"})"),
       true},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.text);
    // Either step may refuse a record, so a case tells whether the pair accepts it, not which of
    // the two said no.
    const bool ok = decoded && validate_snapshot(*decoded).has_value();
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(ConsentRecord, WrittenRecordsReadBackAsTheSameRecord) {
  for (const std::string& text :
       {record(), record("7", "null", "false"),
        record("2", "\"abcdef12-1234-4123-8123-123456789abc\"", "true",
               R"({"activated":true,"usefulTask":true,"activityDay":"2025-03-01"})")}) {
    auto decoded = decode(text);
    ASSERT_TRUE(decoded) << text;
    // Compares text rather than values, so member order and the absence of spaces are part of what
    // encode must keep.
    EXPECT_EQ(encode(*decoded), text);
  }
}

TEST(ConsentRecord, DaysMustBeRealCalendarDays) {
  for (const char* day : {"2024-02-29", "2025-12-31", "0001-01-01"})
    EXPECT_TRUE(valid_day(day)) << day;
  // 2023-02-29 fails because 2023 is not a leap year, and 2024-04-31 because April has 30 days;
  // 2024-1-01 lacks its zero and the last one has the wrong separators.
  for (const char* day : {"2023-02-29", "0000-01-01", "2024-13-01", "2024-1-01", "2024-04-31",
                          "2024-00-10", "2024-01-00", "2024/01/01"})
    EXPECT_FALSE(valid_day(day)) << day;
}

TEST(ConsentRecord, UsageMarksAreReservedOnceAndDaysOnlyMoveForward) {
  UsageMetrics metrics;
  // reserve answers true when it records something new, false when there is nothing to add, and an
  // error when the day is not a real one.
  EXPECT_EQ(metrics.reserve(Activated{}), true);
  EXPECT_EQ(metrics.reserve(Activated{}), false);
  EXPECT_EQ(metrics.reserve(ActivityDay{"2025-03-01"}), true);
  EXPECT_EQ(metrics.reserve(ActivityDay{"2025-03-02"}), true);
  EXPECT_EQ(metrics.reserve(ActivityDay{"2025-03-02"}), false);
  // An earlier real day is a plain false, while 30 February is an error. Neither moves
  // activity_day, as the last check shows.
  EXPECT_EQ(metrics.reserve(ActivityDay{"2025-02-28"}), false);
  EXPECT_EQ(metrics.reserve(ActivityDay{"2025-02-30"}).error(), PreferenceStoreError::invalid);
  EXPECT_EQ(metrics.activity_day, "2025-03-02");
}

TEST(ConsentRecord, NewSnapshotsKeepOrForgetTheIdentifier) {
  // Without a previous snapshot the revision starts at 1 and a new identifier is made.
  auto made = new_snapshot(true, true, std::nullopt);
  ASSERT_TRUE(made);
  std::optional<PreferenceSnapshot> first = *made;
  EXPECT_EQ(first->revision, 1u);
  ASSERT_TRUE(first->installation_id);
  EXPECT_TRUE(valid_installation_id(*first->installation_id));
  first->metrics.activated = true;

  // One choice still on is enough to keep the identifier and the marks; the revision goes from 1
  // to 2.
  auto made_one_off = new_snapshot(false, true, first);
  ASSERT_TRUE(made_one_off);
  std::optional<PreferenceSnapshot> one_off = *made_one_off;
  EXPECT_EQ(one_off->revision, 2u);
  EXPECT_EQ(one_off->installation_id, first->installation_id);
  EXPECT_TRUE(one_off->metrics.activated);

  // Turning both off drops identifier and marks together, which is what validation demands of such
  // a record.
  auto made_both_off = new_snapshot(false, false, one_off);
  ASSERT_TRUE(made_both_off);
  std::optional<PreferenceSnapshot> both_off = *made_both_off;
  EXPECT_FALSE(both_off->installation_id);
  EXPECT_EQ(both_off->metrics, UsageMetrics{});

  auto again = new_snapshot(true, false, both_off);
  ASSERT_TRUE(again);
  // both_off carries no identifier to keep, so turning a choice on again makes a different one and
  // the old one does not come back.
  EXPECT_NE(again->installation_id, first->installation_id);
  EXPECT_FALSE(again->metrics.activated);

  std::optional<PreferenceSnapshot> last = *first;
  last->revision = kMaxRevision;
  // No valid number follows the largest revision, so making a successor fails instead of wrapping
  // round.
  EXPECT_FALSE(new_snapshot(true, true, last));
}

// A preference the running copy saves after its data folder was moved aside, and then swapped for
// another folder, goes to the folder it holds; the folder at the path is neither made nor changed.
TEST(HeldDataFolder, APreferenceSavedAfterASwapGoesToTheFolderHeld) {
  TempDir tmp;
  // canonical needs a path that exists, so it resolves the temporary folder and the names not yet
  // made are added afterwards.
  const fs::path data = fs::canonical(tmp.path()) / "data";
  const fs::path aside = fs::canonical(tmp.path()) / "aside";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  // Held before the store is opened. An open directory descriptor stays with its directory through
  // a rename, and the rest of the test rests on that.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  auto store = PreferenceStore::open(data);
  ASSERT_TRUE(store);
  PreferenceSnapshot snapshot;
  snapshot.installation_id = std::string(kId);
  const fs::path record = fs::path("product-operations") / "preferences.json";

  // The path now names nothing, but the descriptor still refers to the same directory, which can
  // be reached as aside.
  fs::rename(data, aside);
  snapshot.usage = true;
  ASSERT_TRUE(store->write(snapshot));
  EXPECT_NE(test_support::read_file(aside / record).find(R"("usage":true)"), std::string::npos);
  EXPECT_FALSE(fs::exists(data)) << "the folder was made again at its path";

  // Puts a different folder at the old path. Its modes are owner-only, so permissions cannot be
  // the reason why the store leaves it alone.
  fs::create_directories(data / "product-operations");
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(data / "product-operations", fs::perms::owner_all);
  test_support::write_file(data / record, "another copy's");
  snapshot.revision = 2;
  snapshot.diagnostics = true;
  ASSERT_TRUE(store->write(snapshot));
  // Opening by the same path must lead to the held folder too. Had it followed the path, it would
  // have met the other copy's text, which is not even JSON.
  auto reopened = PreferenceStore::open(data);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->read().value(), std::optional<PreferenceSnapshot>(snapshot));
  EXPECT_NE(test_support::read_file(aside / record).find(R"("diagnostics":true)"),
            std::string::npos);
  EXPECT_EQ(test_support::read_file(data / record), "another copy's")
      << "written by path, not in the folder held";
  // The replacement has to go first, since a rename cannot take the place of a directory that is
  // not empty.
  fs::remove_all(data);
  fs::rename(aside, data);
}

// Gives each test an open store on a new temporary folder and a snapshot ready to write. The store
// is optional because open can fail, and SetUp is where an ASSERT can stop the test.
class ConsentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PreferenceStore::open(dir_.path());
    ASSERT_TRUE(opened);
    store_.emplace(std::move(*opened));
    snapshot_.installation_id = std::string(kId);
    snapshot_.usage = true;
  }
  fs::path file() const { return dir_.path() / "product-operations" / "preferences.json"; }

  // Declared before store_, so it is destroyed after it and the folder outlasts the store.
  TempDir dir_;
  std::optional<PreferenceStore> store_;
  PreferenceSnapshot snapshot_;
};

TEST_F(ConsentFile, WritesAnOwnerOnlyRecordAndReadsItBack) {
  EXPECT_TRUE(store_->created());
  // A file that does not exist yet is no error: the read succeeds and holds an empty optional.
  EXPECT_EQ(store_->read().value(), std::nullopt);
  ASSERT_TRUE(store_->write(snapshot_));
  EXPECT_EQ(test_support::read_file(file()),
            R"({"schemaVersion":1,"revision":1,"usage":true,"diagnostics":false,)"
            R"("installationId":"abcdef12-1234-4123-8123-123456789abc",)"
            R"("metrics":{"activated":false,"usefulTask":false,"activityDay":null}})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask 07777 also keeps the set-user-ID, set-group-ID and sticky bits, so a stray one fails
  // the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(store_->read().value(), std::optional<PreferenceSnapshot>(snapshot_));

  auto reopened = PreferenceStore::open(dir_.path());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->created());
}

TEST_F(ConsentFile, ReadsAtMostFourKilobytes) {
  ASSERT_TRUE(store_->write(snapshot_));
  const std::string text = test_support::read_file(file());
  // Pads a valid record with trailing spaces, which decoding allows, so size is the one thing that
  // varies. n must not be below text.size(), or the subtraction wraps. The mode is set again
  // because a file open to others is refused for that reason alone.
  const auto sized = [&](std::size_t n) {
    fs::remove(file());
    test_support::write_file(file(), text + std::string(n - text.size(), ' '));
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    return store_->read();
  };
  EXPECT_TRUE(sized(4096));
  EXPECT_EQ(sized(4097).error(), PreferenceStoreError::invalid);
}

TEST_F(ConsentFile, RefusesAFileOrDirectoryThatIsNotPrivate) {
  ASSERT_TRUE(store_->write(snapshot_));
  const fs::path other = dir_.path() / "elsewhere.json";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> restore;
  };
  // Each case spoils one property. The second link leaves mode and content alone and raises the
  // link count to 2; the symbolic link points at a file that is itself private, so the link must
  // be the reason for the refusal.
  const Case cases[] = {
      {"mode 0644", [&] { ::chmod(file().c_str(), 0644); }, [&] { ::chmod(file().c_str(), 0600); }},
      {"a second link", [&] { fs::create_hard_link(file(), other); }, [&] { fs::remove(other); }},
      {"a link",
       [&] {
         fs::rename(file(), other);
         fs::create_symlink(other, file());
       },
       [&] {
         fs::remove(file());
         fs::rename(other, file());
       }},
      {"directory 0755", [&] { ::chmod(file().parent_path().c_str(), 0755); },
       [&] { ::chmod(file().parent_path().c_str(), 0700); }},
      {"root group-writable", [&] { ::chmod(dir_.path().c_str(), 0770); },
       [&] { ::chmod(dir_.path().c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto read = store_->read();
    ASSERT_FALSE(read) << c.name;
    // The text stays well formed throughout, so the error is unavailable, not the invalid that an
    // oversized file gives.
    EXPECT_EQ(read.error(), PreferenceStoreError::unavailable) << c.name;
    c.restore();
    // Reading again after the repair shows that the spoiled property caused the refusal and that
    // the store does not stay in a failed state.
    EXPECT_TRUE(store_->read()) << c.name;
  }
}

}  // namespace
}  // namespace caldermoss::product_operations::preference_store

/*
 * Runs the update preferences against real files in a temporary directory and checks both the
 * policy they return and the bytes left on disk. A test may seed a record first, then opens the
 * preferences and calls them, and often reads the file again afterwards. Two counters run through
 * the tests: the preference revision is stored in the file and must be quoted by a save, while the
 * state revision starts at 0 for an opened instance and rises when what it shows changes. A record
 * or directory that breaks the rules does not make opening fail; the policy then reports the
 * preferences as unavailable and the file is left alone.
 */
#include "updates/preferences/update_preferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "test_support/test_support.hpp"

namespace caldermoss::updates::update_preferences {
namespace {

namespace fs = std::filesystem;
using error::UpdateError;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Compared byte for byte, so member order and the lack of spaces matter. It is also the raw
// material for damaged records, which are made by cutting it, padding it or inserting text after
// its first brace.
constexpr std::string_view kDefaultRecord =
    R"({"schemaVersion":1,"revision":1,"autoDownload":false,"deferredVersion":null,)"
    R"("automaticDownloadSuppressedVersion":null,"lastAttemptAt":null,"lastCheckedAt":null,)"
    R"("actualCheckResult":"never","failureCode":null})";

// Uses lstat so that a link reports its own mode, not that of its target. The mask keeps the
// setuid, setgid and sticky bits too, so a stray special bit also fails a comparison with 0600 or
// 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PreferenceRecordText, WritesEveryMemberInOrderAndReadsItBack) {
  using update_preference_store::decode;
  using update_preference_store::encode;
  // This record has to satisfy the rules between members, or decode would refuse it: a failed
  // result needs an attempt time and a failure code. The last checked time may be older than the
  // attempt, since it belongs to an earlier check that got an answer.
  PreferenceRecord failed;
  failed.revision = 7;
  failed.auto_download = true;
  failed.deferred_version = "1.2.3";
  failed.automatic_download_suppressed_version = "1.2.4";
  failed.last_attempt_at = 1700000000;
  failed.last_checked_at = 1690000000;
  failed.actual_check_result = CheckResult::failed;
  failed.failure_code = UpdateError::storage_failed;
  PreferenceRecord seeded;
  // Differs from the default in this member alone, so the expected text is the default record
  // unchanged.
  seeded.available_version = "2.0.0";
  struct Case {
    const char* name;
    PreferenceRecord record;
    std::string text;
  };
  const Case cases[] = {
      {"the default record", PreferenceRecord{}, std::string(kDefaultRecord)},
      {"every member set", failed,
       R"({"schemaVersion":1,"revision":7,"autoDownload":true,"deferredVersion":"1.2.3",)"
       R"("automaticDownloadSuppressedVersion":"1.2.4","lastAttemptAt":1700000000,)"
       R"("lastCheckedAt":1690000000,"actualCheckResult":"failed",)"
       R"("failureCode":"UPDATE_STORAGE_FAILED"})"},
      // An older writer's seed is read but never written again.
      {"a seeded available version", seeded, std::string(kDefaultRecord)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.record), c.text) << c.name;
    auto read = decode(c.text);
    ASSERT_TRUE(read) << c.name;
    // The value read back cannot hold the available version, because encode left it out. The reset
    // changes nothing for the first two cases and matters for the seeded one.
    PreferenceRecord expected = c.record;
    expected.available_version.reset();
    EXPECT_EQ(*read, expected) << c.name;
  }
  std::string with_seed(kDefaultRecord);
  // Position 1 is just behind the opening brace, so the result is still one valid object with the
  // extra member in front. This is the one additional key that decode accepts.
  with_seed.insert(1, R"("availableVersion":"2.0.0",)");
  auto read = decode(with_seed);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->available_version, "2.0.0");
}

class Preferences : public ::testing::Test {
 protected:
  // The store refuses a data directory that is open to others, as the test with mode 0775 shows,
  // so the mode is set here and not left to the umask.
  void SetUp() override { fs::permissions(dir.path(), fs::perms(0700)); }
  fs::path file() const { return dir.path() / "app-updates" / "preferences.json"; }
  // A record on disk before the preferences open, written the way the store writes it.
  void seed(const std::string& text) {
    // Does nothing when the directory is already there, which lets a test seed again over a record
    // that the preferences wrote or that an earlier seed left.
    fs::create_directory(dir.path() / "app-updates");
    fs::permissions(dir.path() / "app-updates", fs::perms(0700));
    write_file(file(), text);
    // Set after each write because a record with mode 0644 is refused; without this a test could
    // pass or fail on the mode and not on the content.
    fs::permissions(file(), fs::perms(0600));
  }
  // Each call builds another instance over the same directory, so a second call acts like a
  // restart of the application. The failure is the reason to show for a channel that is not
  // configured.
  std::shared_ptr<UpdatePreferences> open(bool configured = true,
                                          std::optional<UpdateError> failure = std::nullopt) {
    return UpdatePreferences::open(dir.path(), configured, failure);
  }
  // Turns a failed view into its code as text, so a mismatch prints the reason instead of ending
  // in an exception from value().
  static std::string policy_text(const std::expected<UpdatePolicy, UpdateError>& policy) {
    return policy ? to_json(*policy).dump() : std::string(error::code(policy.error()));
  }
  // GoogleTest builds a new fixture for each test, so no record carries over from one test to the
  // next.
  TempDir dir;
};

// The ordered type keeps members in the order of the text. The plain json type would sort the
// keys, and a dumped record would no longer look like one the store wrote.
nlohmann::ordered_json record_json() {
  return nlohmann::ordered_json::parse(kDefaultRecord);
}

TEST_F(Preferences, FirstStartWritesTheDefaultRecordPrivately) {
  const auto preferences = open();
  EXPECT_EQ(mode_of(dir.path() / "app-updates"), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read_file(file()), kDefaultRecord);
  // Writing the first record does not count as a change, so the state revision is 0 while the
  // stored revision is already 1. The view names availableVersion even though the file has no such
  // member.
  EXPECT_EQ(policy_text(preferences->view()),
            R"({"availableVersion":null,"schemaVersion":1,"stateRevision":0,)"
            R"("preferenceRevision":1,"channelConfigured":true,"preferencesAvailable":true,)"
            R"("autoDownload":false,"deferredVersion":null,"lastAttemptAt":null,)"
            R"("lastCheckedAt":null,"actualCheckResult":"never","failureCode":null})");
}

TEST_F(Preferences, AnUnsafeDataDirectoryLeavesThemUnavailableAndCreatesNothing) {
  // Group write permission is enough for a refusal, and the refusal must come before the
  // subdirectory is made.
  fs::permissions(dir.path(), fs::perms(0775));
  const auto preferences = open();
  EXPECT_FALSE(fs::exists(dir.path() / "app-updates"));
  // The view still succeeds and carries the problem inside the policy, with no preference
  // revision. A save has nowhere to put its result and returns the error itself.
  const auto policy = preferences->view().value();
  EXPECT_FALSE(policy.preferences_available);
  EXPECT_EQ(policy.preference_revision, std::nullopt);
  EXPECT_EQ(policy.failure_code, UpdateError::storage_failed);
  EXPECT_EQ(preferences->save(true, 1).error(), UpdateError::storage_failed);
  EXPECT_FALSE(fs::exists(dir.path() / "app-updates"));

  fs::permissions(dir.path(), fs::perms(0700));
  // The link leads to the directory that has just been made private again, so the link as last
  // path component is the one thing left to refuse.
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  EXPECT_FALSE(
      UpdatePreferences::open(dir.path() / "link", true, {})->view()->preferences_available);
  EXPECT_FALSE(fs::exists(dir.path() / "app-updates"));
  // A relative path and a missing path also give a usable object with an unavailable policy, so
  // callers need no separate branch for a failed open.
  EXPECT_FALSE(UpdatePreferences::open("relative", true, {})->view()->preferences_available);
  EXPECT_FALSE(UpdatePreferences::open(std::nullopt, true, {})->view()->preferences_available);

  // A link further up is resolved: the store lives at the real place.
  fs::create_directory(dir.path() / "real");
  fs::permissions(dir.path() / "real", fs::perms(0700));
  fs::create_directory(dir.path() / "real" / "data");
  fs::permissions(dir.path() / "real" / "data", fs::perms(0700));
  // Here the link is a parent and the last component is a real directory, both levels being
  // private. Only a link in the last place is refused.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  EXPECT_TRUE(UpdatePreferences::open(dir.path() / "via" / "data", true, {})
                  ->view()
                  ->preferences_available);
  EXPECT_TRUE(fs::exists(dir.path() / "real" / "data" / "app-updates" / "preferences.json"));
}

TEST_F(Preferences, FilesThatBreakTheRulesAreNotUsed) {
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  // Each edit starts from the valid default record and breaks one rule, so a case cannot pass
  // because of some other fault.
  const std::pair<const char*, Edit> edits[] = {
      {"an extra key", [](auto& r) { r["note"] = "x"; }},
      {"deferredVersion left out", [](auto& r) { r.erase("deferredVersion"); }},
      {"a code of another family", [](auto& r) { r["failureCode"] = "RUNTIME_IO_FAILED"; }},
      {"a code in other letters", [](auto& r) { r["failureCode"] = "update_expired"; }},
      {"a code with a space", [](auto& r) { r["failureCode"] = "UPDATE_EXPIRED "; }},
      {"the shown-only result", [](auto& r) { r["actualCheckResult"] = "unavailable"; }},
      {"a failure without its code",
       [](auto& r) {
         // The attempt time is filled in so that the null failure code is the remaining fault.
         r["actualCheckResult"] = "failed";
         r["lastAttemptAt"] = 5;
       }},
      {"an answer without its times",
       [](auto& r) {
         // An answered check needs lastCheckedAt as well as lastAttemptAt, and the former stays
         // null here.
         r["actualCheckResult"] = "up_to_date";
         r["lastAttemptAt"] = 5;
       }},
      {"a version with a leading zero", [](auto& r) { r["deferredVersion"] = "1.04.0"; }},
      {"revision zero", [](auto& r) { r["revision"] = 0; }},
      {"a time of 2^53",
       [](auto& r) {
         // A checking result with an attempt time is a legal record, so the refusal comes from the
         // size of the number. The largest whole number allowed is 2^53 - 1, or 9007199254740991.
         r["actualCheckResult"] = "checking";
         r["lastAttemptAt"] = 9007199254740992ull;
       }},
  };
  for (const auto& [name, edit] : edits) {
    auto record = record_json();
    edit(record);
    seed(record.dump());
    EXPECT_FALSE(open()->view()->preferences_available) << name;
  }
  // These faults exist in the text alone: a parsed and dumped value could not hold a repeated key,
  // trailing text or the padding. The 4097 byte case is padded with spaces and is still valid
  // JSON, so its length is what counts. The fraction case puts 1.0 in place of the revision and
  // keeps the rest.
  const std::pair<const char*, std::string> texts[] = {
      {"4097 bytes", std::string(kDefaultRecord) + std::string(4097 - kDefaultRecord.size(), ' ')},
      {"trailing text", std::string(kDefaultRecord) + "x"},
      {"a key twice", R"({"revision":1,)" + std::string(kDefaultRecord).substr(1)},
      {"a fraction",
       R"({"schemaVersion":1,"revision":1.0)" + std::string(kDefaultRecord)
                                                    .substr(std::string(kDefaultRecord)
                                                                .find(","
                                                                      "\"autoD"))},
  };
  for (const auto& [name, text] : texts) {
    seed(text);
    EXPECT_FALSE(open()->view()->preferences_available) << name;
  }
  // The same padding one byte shorter is accepted, which fixes the limit at 4096 inclusive and
  // shows that trailing spaces are not trailing text.
  seed(std::string(kDefaultRecord) + std::string(4096 - kDefaultRecord.size(), ' '));
  EXPECT_TRUE(open()->view()->preferences_available) << "4096 bytes";

  seed(std::string(kDefaultRecord));
  fs::permissions(file(), fs::perms(0644));
  EXPECT_FALSE(open()->view()->preferences_available) << "readable by others";
  // The file must go first, since create_symlink fails when the path exists.
  fs::remove(file());
  write_file(dir.path() / "elsewhere.json", std::string(kDefaultRecord));
  // The target is private and holds a valid record, so the link itself is what gets refused.
  fs::permissions(dir.path() / "elsewhere.json", fs::perms(0600));
  fs::create_symlink(dir.path() / "elsewhere.json", file());
  EXPECT_FALSE(open()->view()->preferences_available) << "a link";
}

TEST_F(Preferences, SavingNeedsTheCurrentRevision) {
  auto record = record_json();
  record["automaticDownloadSuppressedVersion"] = "1.4.0";
  record["availableVersion"] = "1.4.0";
  seed(record.dump());
  const auto preferences = open();
  EXPECT_EQ(preferences->view()->available_version, "1.4.0");

  // Turning automatic downloads on moves the revision from 1 to 2 and clears the suppressed
  // version. The rewritten file also loses the seeded availableVersion.
  const auto saved = preferences->save(true, 1);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->preference_revision, 2u);
  EXPECT_TRUE(saved->auto_download);
  EXPECT_EQ(
      read_file(file()),
      R"({"schemaVersion":1,"revision":2,"autoDownload":true,"deferredVersion":null,)"
      R"("automaticDownloadSuppressedVersion":null,"lastAttemptAt":null,"lastCheckedAt":null,)"
      R"("actualCheckResult":"never","failureCode":null})");
  // Revision 1 was current a moment ago and is now stale, so the same call is refused even though
  // it asks for the value already stored.
  EXPECT_EQ(preferences->save(true, 1).error(), UpdateError::preparation_invalid);
  EXPECT_EQ(mode_of(file()), 0600u);

  ASSERT_TRUE(preferences->set_download_suppression("1.4.0"));
  // Suppression does not raise the preference revision, so 2 is still the one to quote here.
  ASSERT_TRUE(preferences->save(false, 2));
  EXPECT_NE(read_file(file()).find(R"("automaticDownloadSuppressedVersion":"1.4.0")"),
            std::string::npos)
      << "turning automatic downloads off keeps the suppression";

  auto worn = record_json();
  // The caller quotes the right revision, but its successor would be 2^53, outside the allowed
  // range. That gives a different error from a stale revision.
  worn["revision"] = 9007199254740991ull;
  seed(worn.dump());
  EXPECT_EQ(open()->save(true, 9007199254740991ull).error(), UpdateError::unavailable);
}

TEST_F(Preferences, ChecksAreRecordedAndAnAbandonedOneShowsAsCancelled) {
  {
    const auto preferences = open();
    // The second argument tells whether the check is automatic; it decides what happens when the
    // preferences are unavailable.
    const auto checking = preferences->begin_check(100, false).value();
    EXPECT_EQ(checking.actual_check_result, CheckResult::checking);
    EXPECT_EQ(checking.last_attempt_at, 100u);
    const auto done =
        preferences->finish_discovery(CheckResult::available, std::nullopt, 120, "1.4.0").value();
    EXPECT_EQ(done.actual_check_result, CheckResult::available);
    EXPECT_EQ(done.last_checked_at, 120u);
    EXPECT_EQ(done.available_version, "1.4.0");
    // Left unfinished on purpose: leaving the scope drops the instance while the file still says
    // checking.
    ASSERT_TRUE(preferences->begin_check(200, true));
  }
  // The process ended during the second check.
  const auto reopened = open();
  const auto policy = reopened->view().value();
  EXPECT_EQ(policy.actual_check_result, CheckResult::failed);
  EXPECT_EQ(policy.failure_code, UpdateError::cancelled);
  EXPECT_EQ(policy.last_checked_at, 120u);
  // The cancelled failure is worked out when the policy is shown. Opening and viewing do not
  // rewrite the stored result.
  EXPECT_NE(read_file(file()).find(R"("actualCheckResult":"checking")"), std::string::npos);

  const auto failed =
      reopened
          ->finish_discovery(CheckResult::failed, UpdateError::transfer_failed, 300, std::nullopt)
          .value();
  EXPECT_EQ(failed.failure_code, UpdateError::transfer_failed);
  // The record never carries the available version, so the 1.4.0 found before the restart is gone.
  // The reopened instance has none, and the failed check leaves it that way.
  EXPECT_EQ(failed.available_version, std::nullopt) << "a failure keeps the available version";
  EXPECT_EQ(reopened->begin_check(9007199254740992ull, false).error(), UpdateError::unavailable);
}

TEST_F(Preferences, ARecordThatBreaksTheRulesIsNeverWritten) {
  const auto preferences = open();
  ASSERT_TRUE(preferences->begin_check(100, false));
  const std::string before = read_file(file());
  // A failure without a code would break the stored record's rules. The call still succeeds and
  // shows the failure, but the preferences turn unavailable and the file keeps its checking
  // record.
  const auto shown = preferences->finish_discovery(CheckResult::failed, std::nullopt, 110, {});
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->preferences_available);
  EXPECT_EQ(shown->actual_check_result, CheckResult::failed);
  EXPECT_EQ(read_file(file()), before);

  // Unavailable from now on: an automatic check is refused, a manual one goes on in memory.
  EXPECT_EQ(preferences->begin_check(200, true).error(), UpdateError::storage_failed);
  const auto manual = preferences->begin_check(200, false);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->actual_check_result, CheckResult::checking);
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(Preferences, ChangesOnDiskAreAdoptedOrMakeThemUnavailable) {
  const auto preferences = open();
  EXPECT_EQ(preferences->view()->state_revision, 0u);
  auto changed = record_json();
  changed["revision"] = 4;
  changed["deferredVersion"] = "1.4.0";
  // Replaces the file beneath an open instance, as another writer would. The next view reads it
  // again and adopts revision 4 as one change of state.
  seed(changed.dump());
  const auto adopted = preferences->view().value();
  EXPECT_EQ(adopted.state_revision, 1u);
  EXPECT_EQ(adopted.preference_revision, 4u);
  EXPECT_EQ(adopted.deferred_version, "1.4.0");
  EXPECT_EQ(preferences->view()->state_revision, 1u) << "nothing changed since";

  fs::remove(file());
  const auto gone = preferences->view().value();
  EXPECT_FALSE(gone.preferences_available);
  // Losing the file is itself a visible change, so the state revision goes from 1 to 2.
  EXPECT_EQ(gone.state_revision, 2u);
  EXPECT_FALSE(fs::exists(file())) << "nothing is written once unavailable";
}

TEST_F(Preferences, SuppressionIsWrittenOnceAndVersionsAreChecked) {
  const auto preferences = open();
  EXPECT_EQ(preferences->set_download_suppression("1.04.0").error(), UpdateError::version_rejected);
  const auto first = preferences->set_download_suppression("1.4.0").value();
  const auto again = preferences->set_download_suppression("1.4.0").value();
  // Setting the same version again changes nothing, so the state revision stays put; clearing it
  // below adds exactly one.
  EXPECT_EQ(again.state_revision, first.state_revision);
  EXPECT_EQ(again.preference_revision, 1u) << "suppression is no user revision";
  const auto cleared = preferences->set_download_suppression(std::nullopt).value();
  EXPECT_EQ(cleared.state_revision, first.state_revision + 1);
}

TEST_F(Preferences, AnUnconfiguredChannelShowsItsReason) {
  auto record = record_json();
  record["actualCheckResult"] = "failed";
  record["lastAttemptAt"] = 5;
  record["failureCode"] = "UPDATE_EXPIRED";
  seed(record.dump());
  // The reason given at opening covers the stored UPDATE_EXPIRED. Without a reason, as in the last
  // line of this test, the stored code shows through.
  const auto preferences = open(false, UpdateError::trust_invalid);
  const auto policy = preferences->view().value();
  EXPECT_EQ(policy.actual_check_result, CheckResult::unavailable);
  EXPECT_EQ(policy.failure_code, UpdateError::trust_invalid);
  EXPECT_EQ(preferences->begin_check(10, false).error(), UpdateError::unavailable);
  EXPECT_EQ(open(false)->view()->failure_code, UpdateError::expired);
}

TEST_F(Preferences, AutomaticDownloadIsDecidedHereAndStartedOutsideTheLock) {
  const auto preferences = open();
  int started = 0;
  const StartDownload start = [&]() -> std::expected<update_state::UpdateSnapshot, UpdateError> {
    ++started;
    // Another caller of the preferences must get through while the download starts.
    auto other = std::async(std::launch::async, [&] { return preferences->view(); });
    // If the lock were held during the start, view() would block and this wait would time out. The
    // future from std::async also waits for its thread when destroyed, so the test would then hang
    // after reporting the failure.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return update_state::UpdateSnapshot{};
  };
  // An empty value is a success that means no download was due; an error is kept for a start that
  // failed.
  EXPECT_EQ(preferences->automatic_download("1.4.0", start).value(), std::nullopt)
      << "automatic downloads are off";
  ASSERT_TRUE(preferences->save(true, 1));
  EXPECT_TRUE(preferences->automatic_download("1.4.0", start).value().has_value());
  EXPECT_EQ(started, 1);

  ASSERT_TRUE(preferences->set_download_suppression("1.4.0"));
  EXPECT_EQ(preferences->automatic_download("1.4.0", start).value(), std::nullopt);
  EXPECT_TRUE(preferences->automatic_download("1.4.1", start).value().has_value());
  // Starts from the current file so that automatic downloads stay on. The deferred version is then
  // the one reason why 1.5.0 is not started.
  auto deferred = nlohmann::ordered_json::parse(read_file(file()));
  deferred["deferredVersion"] = "1.5.0";
  seed(deferred.dump());
  EXPECT_EQ(preferences->automatic_download("1.5.0", start).value(), std::nullopt);
  // The two starts were 1.4.0 before its suppression and 1.4.1 after it, since suppression holds
  // for one version only.
  EXPECT_EQ(started, 2);

  const StartDownload refused = [] {
    return std::expected<update_state::UpdateSnapshot, UpdateError>(std::unexpect,
                                                                    UpdateError::unavailable);
  };
  // Nothing holds 1.6.0 back, so the start runs and its error reaches the caller unchanged.
  EXPECT_EQ(preferences->automatic_download("1.6.0", refused).error(), UpdateError::unavailable);
}

}  // namespace
}  // namespace caldermoss::updates::update_preferences

/*
 * Covers the transaction record and the catalog floors as files: how strictly they are read, the
 * exact bytes and mode they are written with, and which writes may replace what is there. Damaged
 * content is put into the data directory first and the store opened over it; for writes, the file
 * is compared before and after. A refused write must leave the old bytes as they were, or no file
 * if there was none. Floors are kept per environment in one shared file, so a write for one must
 * carry the other along.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "store_fixture.hpp"

namespace caldermoss::updates::transaction_store {
namespace {

using transaction_state::TransactionStage;
using Stage = TransactionStage;

const std::expected<void, UpdateError> kDone{};
// The single error that each refused write in the revision table gives.
const auto kInvalid = std::unexpected(UpdateError::transaction_invalid);

TEST_F(StoreTest, ReadsNoRecordFromAFreshStore) {
  // A missing file is a success with an empty optional, not an error; callers need both checks.
  auto read = open().read();
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST_F(StoreTest, RefusesARecordFileThatDoesNotReadStrictly) {
  // Each broken text below starts from this valid one, so the single edit is what gets it refused.
  const std::string valid = *json::write(transaction_state::to_json(fx::record(Stage::ready)));
  // Replaces the first match of `from`, which must occur in the text: if the serialised form
  // changes, find() gives npos and replace() throws, so a case can't quietly test the unedited
  // record.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The over-the-cap text is the valid record padded with spaces to kTransactionCap + 1 bytes.
  // White space after a record is accepted, so its size alone is what gets it refused.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"over the cap", valid + std::string(kTransactionCap + 1 - valid.size(), ' ')},
      {"a member twice", with("\"revision\":1,", "\"revision\":1,\"revision\":1,")},
      {"a float revision", with("\"revision\":1,", "\"revision\":1.0,")},
      {"an extra member", with("\"revision\":1,", "\"revision\":1,\"note\":\"x\",")},
      {"text after the record", valid + "{}"},
      {"a record that breaks a rule", with("\"stage\":\"ready\"", "\"stage\":\"healthy\"")},
  };
  for (const auto& c : cases) {
    put("transaction.json", c.text);
    EXPECT_EQ(open().read().error(), UpdateError::transaction_invalid) << c.name;
  }
  // Padded to exactly kTransactionCap bytes, which shows the cap is inclusive.
  put("transaction.json", valid + std::string(kTransactionCap - valid.size(), '\n'));
  EXPECT_TRUE(open().read()) << "white space up to the cap";

  // The content is still valid, but a file that others can read is a storage failure, reported
  // apart from a bad record.
  fs::permissions(file("transaction.json"), fs::perms(0644));
  EXPECT_EQ(open().read().error(), UpdateError::storage_failed);
}

TEST_F(StoreTest, WritesTheRecordCompactAndPrivate) {
  const auto record = fx::record(Stage::staging);
  auto store = open();
  ASSERT_EQ(store.write_with_installed_app(record, WriteMode::replace_with_new, 0, std::nullopt),
            kDone);
  EXPECT_EQ(contents("transaction.json"), *json::write(transaction_state::to_json(record)));
  struct stat st {};
  ASSERT_EQ(::stat(file("transaction.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be 0600 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(store.read().value(), record);
}

// Continuing needs a stored record with the same id, at the expected revision, and a next revision
// one higher. A new record starts at revision 1, over nothing, a failed or healthy record, or an
// activated one whose app is the one installed.
TEST_F(StoreTest, RevisionRulesDecideWhatMayReplaceTheRecord) {
  const auto at = [](Stage stage, std::uint64_t revision) {
    auto r = fx::record(stage);
    r.revision = revision;
    return r;
  };
  const auto next = [](transaction_state::TransactionRecord r, std::uint64_t revision) {
    r.revision = revision;
    return r;
  };
  // A new transaction under its own id, at the revision 1 that fx::record gives.
  const auto fresh = [] {
    auto r = fx::record(Stage::staging);
    r.id = fx::hex('9');
    return r;
  };
  // What the activated record says its app requires; passing it as `installed` means that app is
  // the one running.
  const auto installed = fx::record(Stage::activated).requirement();
  // Differs from the record's requirement in the version alone, which is enough to refuse a new
  // record over an activated one.
  auto other_installed = installed;
  other_installed.app_version = "1.4.0";
  // Revision 4 would be the right step after 3, so only the id can be what refuses it.
  const auto other_id = [&] {
    auto r = at(Stage::ready, 4);
    r.id = fx::hex('8');
    return r;
  }();
  // In "over a newer record" the writer expects revision 2 while the file already holds 3. Its
  // next revision of 3 is one step from what it read, yet it is refused because the stored record
  // has moved on.
  const struct {
    const char* name;
    std::optional<transaction_state::TransactionRecord> current;
    transaction_state::TransactionRecord next;
    WriteMode mode;
    std::uint64_t expected_revision;
    std::optional<AppRuntimeRequirement> installed;
    std::expected<void, UpdateError> result;
  } cases[] = {
      {"first record", std::nullopt, fresh(), WriteMode::replace_with_new, 0, std::nullopt, kDone},
      {"first record at revision 2", std::nullopt, next(fresh(), 2), WriteMode::replace_with_new, 0,
       std::nullopt, kInvalid},
      {"continuing nothing", std::nullopt, fresh(), WriteMode::continuing, 0, std::nullopt,
       kInvalid},
      {"next revision", at(Stage::ready, 3), at(Stage::ready, 4), WriteMode::continuing, 3,
       std::nullopt, kDone},
      {"skipping a revision", at(Stage::ready, 3), at(Stage::ready, 5), WriteMode::continuing, 3,
       std::nullopt, kInvalid},
      {"over a newer record", at(Stage::ready, 3), at(Stage::ready, 3), WriteMode::continuing, 2,
       std::nullopt, kInvalid},
      {"continuing another id", at(Stage::ready, 3), other_id, WriteMode::continuing, 3,
       std::nullopt, kInvalid},
      {"new over ready", at(Stage::ready, 3), fresh(), WriteMode::replace_with_new, 0, std::nullopt,
       kInvalid},
      {"new over installing", at(Stage::installing, 3), fresh(), WriteMode::replace_with_new, 0,
       installed, kInvalid},
      {"new over failed", at(Stage::failed, 3), fresh(), WriteMode::replace_with_new, 0,
       std::nullopt, kDone},
      {"new over healthy", at(Stage::healthy, 3), fresh(), WriteMode::replace_with_new, 0,
       std::nullopt, kDone},
      {"new at revision 2 over failed", at(Stage::failed, 3), next(fresh(), 2),
       WriteMode::replace_with_new, 0, std::nullopt, kInvalid},
      {"new over activated, its app running", at(Stage::activated, 3), fresh(),
       WriteMode::replace_with_new, 0, installed, kDone},
      {"new over activated, no app known", at(Stage::activated, 3), fresh(),
       WriteMode::replace_with_new, 0, std::nullopt, kInvalid},
      {"new over activated, another app", at(Stage::activated, 3), fresh(),
       WriteMode::replace_with_new, 0, other_installed, kInvalid},
      {"ready over activated", at(Stage::activated, 3), next(fx::record(Stage::ready), 1),
       WriteMode::replace_with_new, 0, installed, kInvalid},
      {"an invalid record", at(Stage::ready, 3), next(at(Stage::staging, 0), 0),
       WriteMode::replace_with_new, 0, std::nullopt, kInvalid},
  };
  for (const auto& c : cases) {
    fs::remove(file("transaction.json"));
    // Puts the current record in directly, since most of these stages and revisions could not be
    // reached by one write through the store.
    if (c.current)
      put_record(*c.current);
    const std::string before = c.current ? contents("transaction.json") : "";
    auto store = open();
    EXPECT_EQ(store.write_with_installed_app(c.next, c.mode, c.expected_revision, c.installed),
              c.result)
        << c.name;
    // On success the record must read back equal. On refusal the check is on raw bytes, which also
    // catches a rewrite of the same record in another form, and a case with no current record must
    // not have created the file.
    if (c.result)
      EXPECT_EQ(store.read().value(), c.next) << c.name;
    else if (c.current)
      EXPECT_EQ(contents("transaction.json"), before) << c.name;
    else
      EXPECT_FALSE(fs::exists(file("transaction.json"))) << c.name;
  }
}

TEST_F(StoreTest, CatalogFloorsOnlyRise) {
  auto store = open();
  // Without a file, both environments read as generation 0 with an empty digest.
  EXPECT_EQ(store.read_floors().value(), Floors{});
  auto release = fx::binding("1.5.0", Environment::production, 7, 'c');
  ASSERT_EQ(store.accept_floor(release), kDone);
  // Both environments are written each time, and staging keeps its zero entry until it accepts a
  // catalog of its own.
  EXPECT_EQ(contents("floors.json"),
            R"({"schemaVersion":1,"staging":{"generation":0,"envelopeSha256":""},)"
            R"("production":{"generation":7,"envelopeSha256":")" +
                fx::hex('c') + R"("}})");
  const std::string accepted = contents("floors.json");

  // The same generation with the same envelope is no replay: it succeeds and leaves the file's
  // content unchanged.
  EXPECT_EQ(store.accept_floor(release), kDone);
  EXPECT_EQ(contents("floors.json"), accepted);
  // Generation 7 with another envelope is refused, and so is generation 6 even with the accepted
  // digest.
  EXPECT_EQ(store.accept_floor(fx::binding("1.5.0", Environment::production, 7, 'd')),
            std::unexpected(UpdateError::replay_rejected));
  EXPECT_EQ(store.accept_floor(fx::binding("1.5.0", Environment::production, 6, 'c')),
            std::unexpected(UpdateError::replay_rejected));
  EXPECT_EQ(contents("floors.json"), accepted);

  // Generation 2 is below production's 7 but above staging's own 0, so it is accepted and
  // production's floor stays put.
  ASSERT_EQ(store.accept_floor(fx::binding("1.5.0", Environment::staging, 2, 'e')), kDone);
  EXPECT_EQ(store.floor(Environment::production).value(), (CatalogFloor{7, fx::hex('c')}));
  EXPECT_EQ(store.floor(Environment::staging).value(), (CatalogFloor{2, fx::hex('e')}));
}

TEST_F(StoreTest, RefusesFloorsThatDoNotHoldTogether) {
  const std::string digest = fx::hex('c');
  const auto floors = [&](const std::string& staging) {
    return R"({"schemaVersion":1,"staging":)" + staging +
           R"(,"production":{"generation":0,"envelopeSha256":""}})";
  };
  // Generation and digest must agree: 0 goes with an empty digest, a higher one with a lower-case
  // digest. The last entry is spelled std::string because the elements of a braced list in a
  // range-for must share one type.
  for (const std::string& text : {
           floors(R"({"generation":5,"envelopeSha256":""})"),
           floors(R"({"generation":0,"envelopeSha256":")" + digest + R"("})"),
           floors(R"({"generation":5,"envelopeSha256":")" + fx::hex('C') + R"("})"),
           floors(R"({"generation":5,"envelopeSha256":")" + digest + R"(","note":1})"),
           std::string(R"({"schemaVersion":2,"staging":{"generation":0,"envelopeSha256":""},)"
                       R"("production":{"generation":0,"envelopeSha256":""}})"),
       }) {
    put("floors.json", text);
    EXPECT_EQ(open().read_floors().error(), UpdateError::transaction_invalid) << text;
  }
  // The same builder with a consistent pair is accepted, so the refusals above come from the
  // entries and not from the text around them.
  put("floors.json", floors(R"({"generation":5,"envelopeSha256":")" + digest + R"("})"));
  EXPECT_EQ(open().floor(Environment::staging).value(), (CatalogFloor{5, digest}));
}

}  // namespace
}  // namespace caldermoss::updates::transaction_store

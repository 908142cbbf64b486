/*
 * Checks signed release announcements from document text to the summary shown and the selection
 * kept for installation. The helpers build a record, sign it inside an envelope and pass it to
 * check(), which supplies a fixed trust, key ring, running version and clock unless a test
 * overrides them. Faults are planted either in the envelope after signing or in the record before
 * signing, which decides whether the signature or a later rule has to catch them. The remaining
 * tests cover the limits on a target entry and how the announced and running versions decide what
 * is selected.
 */
#include "updates/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/discovery/check/discovery_check.hpp"

namespace caldermoss::updates::discovery {
namespace {

using discovery_check::Key;
using error::UpdateError;
namespace fixture = update_fixture;

constexpr std::string_view kBase = "https://updates.test";
constexpr std::uint64_t kIssued = 1'750'000'000;
// A hundred seconds after issue, well inside the 86400 seconds for which the fixture's record is
// valid.
constexpr std::uint64_t kNow = kIssued + 100;

// Both environments get the same base, so the fixture's addresses match whichever is chosen; the
// trust returned is the production one. value() throws if the fixture's trust document is refused,
// so a broken fixture cannot pass for a test result.
catalog_contracts::CatalogTrust test_trust() {
  catalog_trust::BuiltIn hosts;
  hosts.staging_base = std::string(kBase);
  hosts.production_base = std::string(kBase);
  return catalog_trust::from_text(fixture::trust_configuration().dump(), hosts, true).value();
}

std::vector<Key> ring() {
  return {{std::string(fixture::kDiscoveryKeyId), fixture::discovery_key().public_key_pem()}};
}

// The clock returns an expected value because reading the time may fail; this one always succeeds
// with the captured second.
metadata::UnixClock at(std::uint64_t now) {
  return [now]() -> std::expected<std::uint64_t, UpdateError> { return now; };
}

std::expected<discovery_check::Checked, UpdateError> check(std::string_view document,
                                                           std::string_view running = "1.3.9",
                                                           std::uint64_t now = kNow,
                                                           const std::vector<Key>& keys = ring()) {
  return discovery_check::check_document(document, test_trust(), keys, running, at(now));
}

// Returns a reference into the record, so callers edit the entry in place.
json::Value& linux_entry(json::Value& record) {
  return record["targets"]["linux-x86_64"];
}

TEST(DiscoveryCheck, ASignedRecordGivesItsSummaryAndSelection) {
  const std::string document = fixture::discovery_file(fixture::discovery_record(kBase, kIssued));
  const auto checked = check(document);
  ASSERT_TRUE(checked) << error::code(checked.error());
  // The digest covers the whole document text, envelope and final line feed included, and the same
  // value becomes the id in the summary.
  EXPECT_EQ(checked->discovery.digest, fixture::sha256(document));
  EXPECT_EQ(checked->discovery.generation, 3u);
  EXPECT_EQ(checked->discovery.expires_at, kIssued + 86400);
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(discovery_check::to_json(checked->described.summary).dump(),
            R"({"id":")" + fixture::sha256(document) +
                R"(","comparison":"newer","version":"1.4.0","installerBytes":7000,)"
                R"("automatic":true,"notesAvailable":true})");
  EXPECT_EQ(checked->described.selection,
            (discovery_check::Selection{"1.4.0", std::string(fixture::kSourceCommit),
                                        std::string(64, 'c')}));
  // A newer release with a catalog reference leaves that catalog still to be fetched, at an
  // address that carries its generation, here 6.
  ASSERT_TRUE(checked->described.pending_catalog);
  EXPECT_EQ(checked->described.pending_catalog->url,
            std::string(kBase) + "/catalogs/6/catalog.json");

  // One space after a colon: the same values, another text.
  std::string spaced = document;
  // find() stops at the quote that closes the first member name, and adding 2 steps over the quote
  // and the colon. JSON ignores a space there, so the refusal must come from comparing the text
  // with its canonical form.
  spaced.insert(spaced.find("\":") + 2, " ");
  EXPECT_EQ(check(spaced).error(), UpdateError::catalog_invalid);
}

TEST(DiscoveryCheck, DocumentFaults) {
  const json::Value record = fixture::discovery_record(kBase, kIssued);
  const std::string good = fixture::discovery_file(record);
  // Edits the envelope after signing. The old signature stays unless the edit replaces it, so
  // these cases test the envelope's form and the signature check.
  auto envelope_with = [&](std::function<void(json::Value&)> edit) {
    json::Value envelope = json::Value::parse(good);
    edit(envelope);
    return fixture::canonical(envelope);
  };
  // Edits the record and signs it again. The signature is then good, and a refusal can only come
  // from the rules on the record's contents.
  auto resigned = [&](std::function<void(json::Value&)> edit) {
    json::Value changed = record;
    edit(changed);
    return fixture::discovery_file(changed);
  };
  // The signed text is a fixed line followed by the canonical record, which keeps a signature made
  // for another purpose from fitting here. The raw 64 bytes are kept so that cases can lengthen
  // them: 64, 65 and 66 bytes all encode to 88 base64 characters, so the decoded length has to be
  // checked, not just the length of the text.
  const std::string signature = fixture::sign(
      fixture::discovery_key(), "caldermoss-release-discovery-v1\n" + fixture::canonical(record));

  // A second key in the ring: found by the changed id, and refusing the signature.
  std::vector<Key> two = ring();
  two.push_back({"discovery-test-2", fixture::stranger_key().public_key_pem()});

  struct Case {
    const char* name;
    std::string document;
    UpdateError code;
    std::uint64_t now = kNow;
  };
  // The time cases fix the window: a second before issue is refused, and so is the exact second of
  // expiry, kIssued + 86400. A lifetime of 86401 seconds is one too many. The last case runs at
  // kIssued + 90000, past the expiry, and still reports the version, which shows that entries are
  // checked before the time.
  const Case cases[] = {
      {"no final line feed", good.substr(0, good.size() - 1), UpdateError::catalog_invalid},
      {"members out of order",
       [&] {
         // ordered_json keeps insertion order, so putting the signature first changes the order of
         // the members and nothing else.
         auto v = nlohmann::ordered_json::parse(good);
         nlohmann::ordered_json out = {{"signature", v["signature"]}};
         for (const auto& [k, value] : v.items())
           if (k != "signature")
             out[k] = value;
         return out.dump() + "\n";
       }(),
       UpdateError::catalog_invalid},
      {"another kind", envelope_with([](json::Value& e) { e["kind"] = "caldermoss_release"; }),
       UpdateError::catalog_invalid},
      {"a signature of 65 bytes",
       envelope_with([&](json::Value& e) { e["signature"] = fixture::base64(signature + "x"); }),
       UpdateError::signature_invalid},
      {"a signature of 66 bytes",
       envelope_with([&](json::Value& e) { e["signature"] = fixture::base64(signature + "xy"); }),
       UpdateError::signature_invalid},
      {"a signature with a line break", envelope_with([&](json::Value& e) {
         // The encoded signature has 88 characters. The line break makes 89 and the cut restores
         // 88, so a check of length alone would let this text through.
         std::string text = fixture::base64(signature);
         text.insert(40, "\n");
         e["signature"] = text.substr(0, 88);
       }),
       UpdateError::catalog_invalid},
      {"a payload with a surplus pad",
       envelope_with([](json::Value& e) { e["payload"] = e["payload"].get<std::string>() + "=="; }),
       UpdateError::catalog_invalid},
      {"signed by a stranger", fixture::discovery_file(record, fixture::stranger_key()),
       UpdateError::signature_invalid},
      {"an unknown member", envelope_with([](json::Value& e) { e["note"] = "x"; }),
       UpdateError::catalog_invalid},
      {"valid for a second too long",
       resigned([](json::Value& r) { r["expiresAt"] = kIssued + 86401; }),
       UpdateError::catalog_invalid},
      {"the other environment", resigned([](json::Value& r) { r["environment"] = "staging"; }),
       UpdateError::catalog_invalid},
      {"another channel", resigned([](json::Value& r) { r["channel"] = "beta"; }),
       UpdateError::catalog_invalid},
      {"generation zero", resigned([](json::Value& r) { r["generation"] = 0; }),
       UpdateError::catalog_invalid},
      {"an unknown target",
       resigned([](json::Value& r) { r["targets"]["linux-arm64"] = r["targets"]["linux-x86_64"]; }),
       UpdateError::catalog_invalid},
      {"notes member left out", resigned([](json::Value& r) { linux_entry(r).erase("notes"); }),
       UpdateError::catalog_invalid},
      {"issued in the future", good, UpdateError::expired, kIssued - 1},
      {"at its expiry", good, UpdateError::expired, kIssued + 86400},
      {"expired with a bad entry: the entry's fault first",
       resigned([](json::Value& r) { linux_entry(r)["version"] = "1.4"; }),
       UpdateError::version_rejected, kIssued + 90000},
  };
  for (const auto& c : cases) {
    const auto checked = check(c.document, "1.3.9", c.now);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.code) << c.name << ": " << error::code(checked.error());
  }

  // The key id stands outside the signed text, so changing it does not by itself spoil the
  // signature. With the two-key ring the id leads to the stranger's key, which does not verify;
  // with the default ring it leads nowhere. Both give the same error.
  const std::string renamed =
      envelope_with([](json::Value& e) { e["keyId"] = "discovery-test-2"; });
  EXPECT_EQ(check(renamed, "1.3.9", kNow, two).error(), UpdateError::signature_invalid);
  EXPECT_EQ(check(renamed).error(), UpdateError::signature_invalid) << "no such key";
  // Valid JSON of the wrong shape, an array or a key id that is a number, has to come back as an
  // error and not as an exception.
  EXPECT_EQ(check("[1,2]").error(), UpdateError::catalog_invalid);
  EXPECT_EQ(check(R"({"keyId":5})").error(), UpdateError::catalog_invalid);
  // A ring entry that does not parse as a key is blamed on the trust, not on the document, which
  // is good here.
  EXPECT_EQ(
      check(good, "1.3.9", kNow, {{std::string(fixture::kDiscoveryKeyId), "not a key"}}).error(),
      UpdateError::trust_invalid);
  // The clock stands five seconds before the epoch, a time that an unsigned count of seconds
  // cannot express. The check has to end as expired instead of accepting the record.
  EXPECT_EQ(discovery_check::check_document(good, test_trust(), ring(), "1.3.9",
                                            [] {
                                              return catalog::unix_seconds(
                                                  std::chrono::system_clock::time_point{} -
                                                  std::chrono::seconds(5));
                                            })
                .error(),
            UpdateError::expired);
}

// Each case changes one thing in a valid record that is then signed again, so the outcome belongs
// to that one rule.
TEST(DiscoveryCheck, EntryRules) {
  using Edit = std::function<void(json::Value&)>;
  // The directory names the version and the commit of the fixture's entry. Keeping both correct
  // leaves the target directory and the file extension as the parts that vary.
  const std::string manual =
      std::string(kBase) + "/releases/manual-1.4.0-" + std::string(fixture::kSourceCommit) + "/";
  // The inner lambda captures by value because it outlives the arguments of this call.
  auto installer = [manual](std::string rest) {
    return Edit([manual, rest](json::Value& e) { e["installer"]["url"] = manual + rest; });
  };
  auto darwin = [manual](std::string extension) {
    return Edit([manual, extension](json::Value& r) {
      // Copies the Linux entry so that the record holds two targets, with the original untouched.
      // The Darwin entry has to be judged too, although the Linux one is valid: the zip case is
      // refused for it.
      json::Value entry = r["targets"]["linux-x86_64"];
      entry["installer"]["url"] = manual + "darwin-aarch64/installer." + extension;
      r["targets"]["darwin-aarch64"] = entry;
    });
  };
  struct Case {
    const char* name;
    Edit edit;  // on the linux entry, or on the record for darwin cases
    bool on_record;
    std::optional<UpdateError> refused;
  };
  // The size limits are inclusive: 5368709120 bytes (5 GiB) for an installer and 262144 bytes (256
  // KiB) for notes pass, and one byte more fails. An installer of zero bytes is refused, while
  // notes may be null. In the catalog case the generation becomes 7 while the address still says
  // 6.
  const Case cases[] = {
      {"a deb", installer("linux-x86_64/installer.deb"), false, std::nullopt},
      {"an AppImage", installer("linux-x86_64/installer.AppImage"), false, std::nullopt},
      {"a dmg for linux", installer("linux-x86_64/installer.dmg"), false,
       UpdateError::catalog_invalid},
      {"another target's directory", installer("darwin-aarch64/installer.deb"), false,
       UpdateError::catalog_invalid},
      {"a dmg for darwin", darwin("dmg"), true, std::nullopt},
      {"a zip for darwin", darwin("zip"), true, UpdateError::catalog_invalid},
      {"the largest installer", [](json::Value& e) { e["installer"]["size"] = 5368709120ull; },
       false, std::nullopt},
      {"an installer a byte larger", [](json::Value& e) { e["installer"]["size"] = 5368709121ull; },
       false, UpdateError::catalog_invalid},
      {"an empty installer", [](json::Value& e) { e["installer"]["size"] = 0; }, false,
       UpdateError::catalog_invalid},
      {"the largest notes", [](json::Value& e) { e["notes"]["size"] = 262144; }, false,
       std::nullopt},
      {"notes a byte larger", [](json::Value& e) { e["notes"]["size"] = 262145; }, false,
       UpdateError::catalog_invalid},
      {"no notes", [](json::Value& e) { e["notes"] = nullptr; }, false, std::nullopt},
      {"notes of another release",
       [](json::Value& e) { e["notes"]["url"] = std::string(kBase) + "/releases/1.3.0/notes.md"; },
       false, UpdateError::catalog_invalid},
      {"a digest in upper case",
       [](json::Value& e) { e["installer"]["sha256"] = std::string(64, 'A'); }, false,
       UpdateError::catalog_invalid},
      {"a commit in upper case", [](json::Value& e) { e["sourceCommit"] = std::string(40, 'A'); },
       false, UpdateError::catalog_invalid},
      {"a catalog at another generation's address",
       [](json::Value& e) { e["updaterCatalog"]["generation"] = 7; }, false,
       UpdateError::catalog_invalid},
      {"a catalog reference of schema 2",
       [](json::Value& e) { e["updaterCatalog"]["schemaVersion"] = 2; }, false,
       UpdateError::catalog_invalid},
      {"a version with a leading zero", [](json::Value& e) { e["version"] = "1.04.0"; }, false,
       UpdateError::version_rejected},
      {"a version with a suffix", [](json::Value& e) { e["version"] = "1.4.0-rc1"; }, false,
       UpdateError::version_rejected},
  };
  for (const auto& c : cases) {
    // Built afresh for each case so that edits do not add up.
    json::Value record = fixture::discovery_record(kBase, kIssued);
    // Both branches are references, so the edit changes the record itself and not a copy.
    c.edit(c.on_record ? record : linux_entry(record));
    const auto checked = check(fixture::discovery_file(record));
    if (c.refused) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.refused) << c.name;
    } else {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(checked) << c.name << ": " << error::code(checked.error());
    }
  }
}

TEST(DiscoveryCheck, ComparisonAndSelection) {
  struct Case {
    std::string announced;
    std::string running;
    Comparison comparison;
  };
  // 10.0.0 against 9.9.9 and 1.10.0 against 1.9.0 would come out the wrong way round if versions
  // were compared as text; the components have to be compared as numbers.
  const Case cases[] = {
      {"1.4.0", "1.3.9", Comparison::newer},  {"1.4.0", "1.4.0", Comparison::current},
      {"1.4.0", "1.4.1", Comparison::ahead},  {"10.0.0", "9.9.9", Comparison::newer},
      {"1.10.0", "1.9.0", Comparison::newer},
  };
  for (const auto& c : cases) {
    const auto checked = check(
        fixture::discovery_file(fixture::discovery_record(kBase, kIssued, c.announced)), c.running);
    ASSERT_TRUE(checked) << c.announced;
    EXPECT_EQ(checked->described.summary.comparison, c.comparison) << c.announced << c.running;
    // When the release is not newer, its version is still reported, but nothing is selected and no
    // catalog is left to fetch.
    if (c.comparison != Comparison::newer) {
      EXPECT_TRUE(checked->described.selection.empty());
      EXPECT_FALSE(checked->described.pending_catalog);
      EXPECT_EQ(checked->described.summary.version, c.announced);
    }
  }
  const std::string good = fixture::discovery_file(fixture::discovery_record(kBase, kIssued));
  // The document is good, so the error comes from the running version, which must have exactly
  // three parts and no leading zero.
  for (const char* running : {"1.3", "01.3.9", "1.3.9.1", ""})
    EXPECT_EQ(check(good, running).error(), UpdateError::version_rejected) << running;

  json::Value empty = fixture::discovery_record(kBase, kIssued);
  // A record without targets is a valid announcement that offers nothing: the check succeeds and
  // the summary says unavailable, with nulls in place of details.
  empty["targets"] = json::Value::object();
  const auto none = check(fixture::discovery_file(empty));
  ASSERT_TRUE(none);
  EXPECT_EQ(discovery_check::to_json(none->described.summary).dump(),
            R"({"id":")" + none->discovery.digest +
                R"(","comparison":"unavailable","version":null,"installerBytes":null,)"
                R"("automatic":false,"notesAvailable":false})");
  EXPECT_TRUE(none->described.selection.empty());

  // Without a catalog reference the release can be shown but not installed automatically.
  json::Value manual_only = fixture::discovery_record(kBase, kIssued);
  linux_entry(manual_only)["updaterCatalog"] = nullptr;
  const auto shown = check(fixture::discovery_file(manual_only));
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->described.summary.automatic);
  // The selection keeps the version and commit and still counts as valid; just the catalog digest
  // is absent.
  EXPECT_EQ(
      shown->described.selection,
      (discovery_check::Selection{"1.4.0", std::string(fixture::kSourceCommit), std::nullopt}));
  EXPECT_TRUE(shown->described.selection.valid());
  EXPECT_FALSE(shown->described.pending_catalog);

  // Nor when this environment cannot verify an updater.
  auto no_updater = test_trust();
  // The document still carries its catalog reference, but without the public key the result is the
  // same as without one: automatic is false and the selection has no catalog digest. Automatic
  // installation needs both.
  no_updater.trust.updater_public_key.reset();
  const auto unsigned_updates =
      discovery_check::check_document(good, no_updater, ring(), "1.3.9", at(kNow));
  ASSERT_TRUE(unsigned_updates);
  EXPECT_FALSE(unsigned_updates->described.summary.automatic);
  EXPECT_FALSE(unsigned_updates->described.selection.catalog);
}

}  // namespace
}  // namespace caldermoss::updates::discovery

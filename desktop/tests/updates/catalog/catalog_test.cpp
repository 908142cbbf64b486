/*
 * Builds signed catalogs with the fixture, spoils them one way at a time and checks which
 * UpdateError the verifier gives. The small helpers edit text or signature bytes, and trust_from
 * turns a trust configuration into the CatalogTrust the verifier takes. Tests of a catalog's form
 * and content go through verify_catalog_authenticity, mostly by way of authentic, which makes the
 * matching reference itself. The last test calls verify_catalog, which also weighs the clock, the
 * running version and the replay floor. Where a fault lies inside the payload, the payload is
 * signed after the edit, so the refusal cannot come from a stale signature.
 */
#include "updates/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"

namespace caldermoss::updates::catalog {
namespace {

using error::UpdateError;
namespace fixture = update_fixture;

// Records, references and trusted hosts are built from this one base; a case about a wrong address
// changes only what follows it.
constexpr std::string_view kBase = "https://updates.test";

// Staging and production get the same base, so `production` selects the environment without
// changing which addresses fit. value() throws on a configuration that is refused, so a broken one
// ends the test instead of passing for a refused catalog.
CatalogTrust trust_from(const json::Value& config, bool production = true) {
  catalog_trust::BuiltIn hosts;
  hosts.staging_base = std::string(kBase);
  hosts.production_base = std::string(kBase);
  return catalog_trust::from_text(config.dump(), hosts, production).value();
}

// Returned by value, so a test may alter its copy, as the keyless check does, without touching
// other cases.
CatalogTrust test_trust() {
  return trust_from(fixture::trust_configuration());
}

// The reference is computed from the very bytes passed in, so its digest fits even a spoiled file
// and the refusal has to come from a later check. A test of the reference itself must call the
// verifier directly.
std::expected<VerifiedRelease, UpdateError> authentic(std::string_view file,
                                                      const CatalogTrust& trust = test_trust()) {
  return verify_catalog_authenticity(file, fixture::catalog_reference(kBase, file), trust,
                                     AppTarget::linux_x86_64);
}

// Signs the payload exactly as given, without making it canonical. The signature is therefore good
// and only the reading of the payload can refuse it.
std::string signed_payload(std::string_view payload) {
  return fixture::catalog_envelope(payload,
                                   fixture::base64(fixture::sign(fixture::catalog_key(), payload)));
}

// Changes the first occurrence only. Replacing "{" in a catalog thus touches the envelope's
// opening brace and no later one.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a string. A missing `from` fails the test but leaves the text unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// The first character after `marker` replaced by one outside the base64 alphabet.
std::string starred(std::string text, std::string_view marker) {
  // `marker` must occur in the text with a character after it, as the position is used unchecked.
  // One character replaces another, so the length stays the same and only the alphabet is broken.
  text[text.find(marker) + marker.size()] = '*';
  return text;
}

// The same envelope with its signature written first.
std::string signature_first(const std::string& file) {
  // ordered_json keeps members in the order they were written. The plain json type would sort them
  // by name on output and undo the reordering.
  const auto envelope = nlohmann::ordered_json::parse(file);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["signature"] = envelope["signature"];
  for (const auto& [name, value] : envelope.items()) {
    if (name != "signature")
      out[name] = value;
  }
  // dump() writes compact JSON without a line end. The line feed is put back so that the order of
  // members is the only difference from a good file.
  return out.dump() + "\n";
}

// S + L, the same scalar written without reduction.
std::string with_unreduced_scalar(std::string signature) {
  // L with its least significant byte first, matching the loop below, which carries from index 0
  // upwards.
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                               0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // S is the second half of the 64-byte signature, bytes 32 to 63; R in the first half stays as it
  // was. For example, a byte 0xff plus 0xed gives 0x1ec: 0xec is stored and 1 is carried into the
  // next byte.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The cast matters where char is signed: 0xff would otherwise enter the sum as -1.
    const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + kOrder[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // No carry is left over to lose. A reduced S is below L, whose top byte is 0x10, so the top byte
  // of the sum is at most 0x20 and it still fits in 32 bytes.
  return signature;
}

TEST(CatalogVerification, AnAuthenticCatalogAnswersForItsTarget) {
  const std::string file = fixture::catalog_file(fixture::release_record(kBase));
  const auto verified = authentic(file);
  // ASSERT, because the lines below dereference the result. The message is evaluated only on
  // failure, so error() is not called on a result that holds a release.
  ASSERT_TRUE(verified) << error::code(verified.error());
  // The bytes and the digest are those of the whole file, envelope and final line feed included,
  // not of the payload inside it.
  EXPECT_EQ(verified->catalog_bytes(), file);
  EXPECT_EQ(verified->catalog_sha256(), fixture::sha256(file));

  const auto binding = verified->binding();
  EXPECT_EQ(binding.environment, catalog_contracts::Environment::production);
  EXPECT_EQ(binding.channel, "stable");
  EXPECT_EQ(binding.generation, fixture::kGeneration);
  EXPECT_EQ(binding.catalog_sha256, fixture::sha256(file));
  EXPECT_EQ(binding.app_version, fixture::kReleaseVersion);
  EXPECT_EQ(binding.source_commit, fixture::kSourceCommit);
  EXPECT_EQ(binding.app_target, AppTarget::linux_x86_64);
  // The fixture fills its digests with a different digit for the updater, the runtime manifest and
  // the runtime archive, so two of them swapped in the binding would show here.
  EXPECT_EQ(binding.updater_sha256, std::string(64, '1'));
  EXPECT_EQ(binding.runtime,
            (RequiredRuntime{"linux-x64", "2.0.1", "runtime-b17", std::string(64, '2'),
                             std::string(64, '3'), 5000, 20000}));

  const auto requirement = verified->app_requirement();
  // Compared as text, which also pins the order of the members and the compact form. The runtime
  // part is dumped from the binding, whose fields were checked just above.
  EXPECT_EQ(runtime::requirements::to_json(requirement).dump(),
            R"({"kind":"caldermoss_required_runtime","schemaVersion":1,"appVersion":"1.4.0",)"
            R"("sourceCommit":")" +
                std::string(fixture::kSourceCommit) + R"(","appTarget":"linux-x86_64","runtime":)" +
                runtime::requirements::to_json(binding.runtime).dump() + "}");
  // A different field is read for each kind: address, size, then digest. An entry returned for the
  // wrong kind would carry another value.
  EXPECT_EQ(verified->artifact(ArtifactKind::updater).url,
            std::string(kBase) + "/releases/1.4.0/linux-x86_64/Caldermoss.app.tar.gz");
  EXPECT_EQ(verified->artifact(ArtifactKind::runtime_manifest).size, 200u);
  EXPECT_EQ(verified->artifact(ArtifactKind::runtime_archive).sha256, std::string(64, '3'));
  EXPECT_EQ(verified->updater_signature(), fixture::updater_signature("1.4.0"));
}

// Faults in the form of the envelope or the payload give catalog_invalid; faults in the signature,
// or a key the environment lacks, give signature_invalid. The key id shows the line between them:
// a well-formed but unknown id is a signature fault, a malformed one a catalog fault.
TEST(CatalogVerification, DocumentFaults) {
  const json::Value record = fixture::release_record(kBase);
  const std::string good = fixture::catalog_file(record);
  const std::string payload = fixture::canonical(record);
  const std::string signature = fixture::sign(fixture::catalog_key(), payload);

  json::Value identity_config = fixture::trust_configuration();
  // The byte 1 followed by 31 zeros encodes the neutral point of the curve. With it as both key
  // and R, and S zero, the equation S*B = R + k*A reads 0 = 0 + k*0 and holds for any message, so
  // the equation alone cannot refuse it.
  const std::string identity(1, '\x01');
  identity_config["environments"]["production"]["catalogKeys"][0]["publicKeyPem"] =
      fixture::public_key_pem(identity + std::string(31, '\0'));
  // Reading this configuration succeeds, or value() would throw here, so the refusal expected
  // below has to come from checking the signature.
  const CatalogTrust identity_trust = trust_from(identity_config);

  struct Case {
    const char* name;
    std::string file;
    UpdateError code;
    // Cases that leave this out get the ordinary trust; the identity case brings its own.
    CatalogTrust trust = test_trust();
  };
  // The signatures of 65 and 66 bytes are there because padded base64 hides the difference: 64, 65
  // and 66 bytes all take 22 groups of four, 88 characters, and differ only in padding. The length
  // must be judged after decoding.
  const Case cases[] = {
      {"a space after a colon", replaced(good, "\"algorithm\":", "\"algorithm\": "),
       UpdateError::catalog_invalid},
      {"no final line feed", good.substr(0, good.size() - 1), UpdateError::catalog_invalid},
      {"members out of order", signature_first(good), UpdateError::catalog_invalid},
      {"a schema beyond one byte", replaced(good, "\"schemaVersion\":1", "\"schemaVersion\":256"),
       UpdateError::catalog_invalid},
      {"an envelope member too many", replaced(good, "{", "{\"comment\":\"x\","),
       UpdateError::catalog_invalid},
      {"a payload outside the alphabet", starred(good, "\"payload\":\""),
       UpdateError::catalog_invalid},
      {"a signature outside the alphabet", starred(good, "\"signature\":\""),
       UpdateError::signature_invalid},
      {"a signature of 65 bytes",
       fixture::catalog_envelope(payload, fixture::base64(signature + "x")),
       UpdateError::signature_invalid},
      {"a signature of 66 bytes",
       fixture::catalog_envelope(payload, fixture::base64(signature + "xy")),
       UpdateError::signature_invalid},
      {"a key id the environment lacks",
       fixture::catalog_file(record, fixture::catalog_key(), "catalog-other"),
       UpdateError::signature_invalid},
      {"a key id that is no identifier",
       fixture::catalog_file(record, fixture::catalog_key(), "-catalog"),
       UpdateError::catalog_invalid},
      {"signed by another key", fixture::catalog_file(record, fixture::stranger_key()),
       UpdateError::signature_invalid},
      {"S written as S + L",
       fixture::catalog_envelope(payload, fixture::base64(with_unreduced_scalar(signature))),
       UpdateError::signature_invalid},
      {"the identity as key, R the identity and S zero",
       fixture::catalog_envelope(payload, fixture::base64(identity + std::string(63, '\0'))),
       UpdateError::signature_invalid, identity_trust},
      {"a signed payload with a fraction",
       signed_payload(replaced(payload, "\"generation\":6", "\"generation\":6.0")),
       UpdateError::catalog_invalid},
      {"a signed payload with a member twice",
       signed_payload(replaced(payload, "{\"appVersion\":\"1.4.0\",",
                               "{\"appVersion\":\"1.4.0\",\"appVersion\":\"1.4.0\",")),
       UpdateError::catalog_invalid},
      {"a signed payload that is not canonical",
       signed_payload(replaced(payload, "\"channel\":", "\"channel\": ")),
       UpdateError::catalog_invalid},
  };
  for (const auto& c : cases) {
    const auto verified = authentic(c.file, c.trust);
    // ASSERT, since error() may not be read from a result that holds a release. A case wrongly
    // accepted therefore ends the test, and the cases after it do not run.
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.code) << c.name << ": " << error::code(verified.error());
  }

  // The catalog bytes must be the ones the reference names.
  EXPECT_EQ(verify_catalog_authenticity(good, fixture::catalog_reference(kBase, good + " "),
                                        test_trust(), AppTarget::linux_x86_64)
                .error(),
            UpdateError::catalog_invalid);
  // The digest still fits the bytes here and only the address differs, so a matching digest does
  // not make up for a wrong address.
  auto elsewhere = fixture::catalog_reference(kBase, good);
  elsewhere.url = std::string(kBase) + "/catalogs/7/catalog.json";
  EXPECT_EQ(
      verify_catalog_authenticity(good, elsewhere, test_trust(), AppTarget::linux_x86_64).error(),
      UpdateError::catalog_invalid);
  // Without keys nothing is even read.
  CatalogTrust keyless = test_trust();
  keyless.trust.catalog_keys.clear();
  EXPECT_EQ(authentic("not a catalog", keyless).error(), UpdateError::unavailable);
}

// Each case edits a good record, which is then written and signed anew, so the envelope and
// signature are in order and the rule named by the case is what refuses it.
TEST(CatalogVerification, ReleaseRecordRules) {
  using Edit = std::function<void(json::Value&)>;
  // The return type is spelled out because a lambda would otherwise deduce a plain value, and the
  // edits would change a copy instead of the record.
  auto linux = [](json::Value& r) -> json::Value& { return r["targets"]["linux-x86_64"]; };
  const std::string dir = std::string(kBase) + "/releases/1.4.0/linux-x86_64/";
  struct Case {
    const char* name;
    Edit edit;
    UpdateError code;
  };
  // The numeric cases sit just outside a bound: 262145 is 256 KiB plus one, 67108865 is 64 MiB
  // plus one, 9007199254740992 is 2^53, and 253402300800 is the first second of the year 10000.
  const Case cases[] = {
      {"another kind", [](json::Value& r) { r["kind"] = "caldermoss_release"; },
       UpdateError::catalog_invalid},
      {"schema 2", [](json::Value& r) { r["schemaVersion"] = 2; }, UpdateError::catalog_invalid},
      {"schema 256", [](json::Value& r) { r["schemaVersion"] = 256; },
       UpdateError::catalog_invalid},
      {"the other environment", [](json::Value& r) { r["environment"] = "staging"; },
       UpdateError::catalog_invalid},
      {"another channel", [](json::Value& r) { r["channel"] = "beta"; },
       UpdateError::catalog_invalid},
      {"a tag without v", [](json::Value& r) { r["tag"] = "1.4.0"; }, UpdateError::catalog_invalid},
      {"a candidate other than the source",
       [](json::Value& r) { r["exactCandidateSha"] = std::string(40, 'e'); },
       UpdateError::catalog_invalid},
      {"services of the other environment",
       [](json::Value& r) { r["services"] = fixture::services(false); },
       UpdateError::catalog_invalid},
      {"no services at all",
       [](json::Value& r) {
         // The names stay and only their values are null, unlike the next case, which removes a
         // name altogether.
         r["services"] =
             json::Value{{"sentry", nullptr}, {"posthog", nullptr}, {"featurebase", nullptr}};
       },
       UpdateError::catalog_invalid},
      {"a service left out", [](json::Value& r) { r["services"].erase("posthog"); },
       UpdateError::catalog_invalid},
      {"expiry past the year 9999", [](json::Value& r) { r["expiresAt"] = 253402300800ull; },
       UpdateError::catalog_invalid},
      {"issued at expiry", [](json::Value& r) { r["issuedAt"] = r["expiresAt"]; },
       UpdateError::catalog_invalid},
      {"a version with a leading zero",
       [](json::Value& r) {
         // The tag is changed along with the version, so the two still agree and the refusal is
         // about the version's form, not about a tag that does not match.
         r["appVersion"] = "1.04.0";
         r["tag"] = "v1.04.0";
       },
       UpdateError::version_rejected},
      {"a target listed twice",
       [](json::Value& r) { r["supportedTargets"].push_back("darwin-aarch64"); },
       UpdateError::target_mismatch},
      {"more targets than listed",
       [](json::Value& r) { r["supportedTargets"] = json::Value::array({"linux-x86_64"}); },
       UpdateError::target_mismatch},
      {"an unknown target name",
       [](json::Value& r) { r["targets"]["linux-riscv64"] = r["targets"]["linux-x86_64"]; },
       UpdateError::catalog_invalid},
      {"a member too many in a target", [&](json::Value& r) { linux(r)["comment"] = "x"; },
       UpdateError::catalog_invalid},
      {"notes elsewhere",
       [](json::Value& r) { r["notes"]["url"] = std::string(kBase) + "/releases/1.4.0/NOTES.md"; },
       UpdateError::catalog_invalid},
      {"notes from another document",
       [](json::Value& r) { r["notes"]["reference"] = "docs/releases/1.3.0.md"; },
       UpdateError::catalog_invalid},
      {"notes too large", [](json::Value& r) { r["notes"]["size"] = 262145; },
       UpdateError::catalog_invalid},
      {"a size of zero", [&](json::Value& r) { linux(r)["installer"]["size"] = 0; },
       UpdateError::catalog_invalid},
      {"a size past 2^53 - 1",
       [&](json::Value& r) { linux(r)["installer"]["size"] = 9007199254740992ull; },
       UpdateError::catalog_invalid},
      {"a runtime manifest over 64 MiB",
       [&](json::Value& r) { linux(r)["runtime"]["manifest"]["size"] = 67108865; },
       UpdateError::catalog_invalid},
      {"an installer in another target's directory",
       [&](json::Value& r) {
         linux(r)["installer"]["url"] =
             std::string(kBase) + "/releases/1.4.0/darwin-aarch64/Caldermoss.deb";
       },
       UpdateError::catalog_invalid},
      {"licences at the address of the bill of materials",
       [&](json::Value& r) {
         // This address is accepted in the good record as that of the bill of materials, so its
         // host and directory are in order; what is wrong is giving it to a second file.
         linux(r)["compliance"]["licenses"]["url"] = linux(r)["compliance"]["sbom"]["url"];
       },
       UpdateError::catalog_invalid},
      {"the wrong runtime target",
       [&](json::Value& r) { linux(r)["runtime"]["target"] = "linux-arm64"; },
       UpdateError::catalog_invalid},
      {"a runtime version of two parts",
       [&](json::Value& r) { linux(r)["runtime"]["version"] = "2.0"; },
       UpdateError::version_rejected},
      {"a minimum system with a trailing space",
       [&](json::Value& r) { linux(r)["minimumOs"] = "Ubuntu 22.04 "; },
       UpdateError::catalog_invalid},
      {"a minimum system with an underscore",
       [&](json::Value& r) { linux(r)["minimumOs"] = "Ubuntu_22.04"; },
       UpdateError::catalog_invalid},
      {"an updater comment with more after a tab",
       [&](json::Value& r) {
         // The comment begins with the right version, so a check of its beginning alone would let
         // it through; the whole text has to match.
         linux(r)["updater"]["signature"] = fixture::updater_signature("1.4.0\tfile:app.tar.gz");
       },
       UpdateError::catalog_invalid},
      {"an updater comment of the tag",
       [&](json::Value& r) {
         linux(r)["updater"]["signature"] = fixture::updater_signature("v1.4.0");
       },
       UpdateError::catalog_invalid},
      {"a generation other than the reference's", [](json::Value& r) { r["generation"] = 7; },
       UpdateError::target_mismatch},
      {"no entry for the running target",
       [](json::Value& r) {
         // The list is cut down together with the entry, so the record agrees with itself and is
         // refused only because the running target is absent.
         r["targets"].erase("linux-x86_64");
         r["supportedTargets"] = json::Value::array({"darwin-aarch64"});
       },
       UpdateError::target_mismatch},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that edits do not pile up from one case to the next.
    json::Value record = fixture::release_record(kBase);
    c.edit(record);
    // The reference follows the edited file in its digest but not in its generation, which is why
    // the record edited to generation 7 no longer agrees with it.
    const auto verified = authentic(fixture::catalog_file(record));
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.code) << c.name << ": " << error::code(verified.error());
  }

  // Targets may name files alike: their directories differ.
  json::Value alike = fixture::release_record(kBase);
  // The untouched record passes, which shows that the refusals above come from the edits.
  EXPECT_TRUE(authentic(fixture::catalog_file(alike)));
  json::Value limits = fixture::release_record(kBase);
  // The largest values still accepted: one more byte in either size is refused above. Brackets are
  // allowed in the minimum system, while an underscore is not.
  linux(limits)["installer"]["size"] = 9007199254740991ull;
  linux(limits)["runtime"]["manifest"]["size"] = 67108864;
  linux(limits)["minimumOs"] = "Ubuntu 22.04 (Jammy)";
  EXPECT_TRUE(authentic(fixture::catalog_file(limits)));
}

TEST(CatalogVerification, WindowVersionAndFloor) {
  // Issued at 1000 and expiring at 2000, with the fixture's generation 6 and version 1.4.0; the
  // times, versions and floors below are chosen around these.
  const std::string file = fixture::catalog_file(fixture::release_record(kBase, true, 1000, 2000));
  const std::string digest_text = fixture::sha256(file);
  struct Case {
    const char* name;
    std::uint64_t now;
    std::string running;
    CatalogFloor floor;
    // Empty means the catalog must be accepted.
    std::optional<UpdateError> refused;
  };
  // The window includes its start but not its end: 1000 passes, 2000 and 999 are both `expired`.
  // The running version may equal the release but not exceed it. Against generation 6, a floor of
  // 7 refuses even with the same digest, a floor of 6 passes only with the same digest, and a
  // floor of 5 passes whatever its digest. An empty floor refuses nothing here.
  const Case cases[] = {
      {"at its issue", 1000, "1.3.9", {}, std::nullopt},
      {"at its expiry", 2000, "1.3.9", {}, UpdateError::expired},
      {"before its issue", 999, "1.3.9", {}, UpdateError::expired},
      {"the running version itself", 1500, "1.4.0", {}, std::nullopt},
      {"older than the running version", 1500, "1.4.1", {}, UpdateError::version_rejected},
      {"a running version that breaks the rule", 1500, "1.4", {}, UpdateError::version_rejected},
      {"the floor's own catalog", 1500, "1.3.9", {6, digest_text}, std::nullopt},
      {"the floor's generation with another catalog",
       1500,
       "1.3.9",
       {6, std::string(64, 'd')},
       UpdateError::replay_rejected},
      {"below the floor", 1500, "1.3.9", {7, digest_text}, UpdateError::replay_rejected},
      {"above the floor", 1500, "1.3.9", {5, std::string(64, 'd')}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Filled by position, so the order must follow the members of VerificationContext: reference,
    // trust, floor, running version, time, target.
    VerificationContext context{fixture::catalog_reference(kBase, file),
                                test_trust(),
                                c.floor,
                                c.running,
                                c.now,
                                AppTarget::linux_x86_64};
    const auto verified = verify_catalog(file, context);
    if (c.refused) {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), *c.refused) << c.name;
    } else {
      // EXPECT is enough here, as nothing is read from the result, and the remaining cases still
      // run after a failure.
      EXPECT_TRUE(verified) << c.name;
    }
  }
}

}  // namespace
}  // namespace caldermoss::updates::catalog

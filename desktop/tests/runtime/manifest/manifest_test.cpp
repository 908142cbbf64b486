/*
 * Reads signed runtime manifests from disk and checks which are accepted, which error code the
 * others get, and how plain files are hashed. Tests start from a signed sample, change the
 * document or the kind of file that holds it, and read it back. The reader opens the file, parses
 * it, applies the content rules and then verifies the signature, so an earlier stage decides the
 * code when several would fail. The signature covers the parsed values, while the reported digest
 * covers the file's bytes.
 */
#include "runtime/manifest/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "digest/digest.hpp"
#include "signed_sample.hpp"

namespace caldermoss::runtime::manifest {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace fixture = caldermoss::runtime_manifest_fixture;

class RuntimeManifestFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& text,
                 const std::string& name = std::string(kManifestFileName)) {
    const auto path = dir_.path() / name;
    test_support::write_file(path, text);
    return path;
  }

  // Success gives an empty string, so comparing with "" means the manifest was accepted.
  static std::string code_of(const std::expected<VerifiedManifest, RuntimeSetupError>& result) {
    return result ? std::string() : std::string(result.error().code());
  }

  std::string read(const fs::path& path) {
    return code_of(read_verified_manifest_file(path, fixture::kAppVersion));
  }

  test_support::TempDir dir_;
};

TEST_F(RuntimeManifestFile, SignedManifestVerifiesAndKeepsTheFilesBytes) {
  // The added newline is not part of the document, yet it must show up in both the kept bytes and
  // the digest.
  const auto text = signed_sample().dump(2) + "\n";
  const auto path = write(text);
  // For this key the release flag makes no difference: the sample must verify with either value.
  for (bool release : {true, false}) {
    auto verified = read_manifest(path, fixture::kAppVersion, release);
    ASSERT_TRUE(verified) << verified.error().code();
    EXPECT_EQ(verified->bytes, text);
    EXPECT_EQ(verified->sha256, *digest::sha256_hex(text));
    EXPECT_EQ(verified->manifest.components.size(), 8u);
    EXPECT_EQ(verified->manifest.signature.key_id, kDevKeyId);
  }
}

TEST_F(RuntimeManifestFile, ReformattingKeepsTheSignatureButChangesTheDigest) {
  const auto signed_doc = signed_sample();
  auto first = read_verified_manifest_file(write(signed_doc.dump(2)), fixture::kAppVersion);
  ASSERT_TRUE(first);

  // Compact, members sorted, and a repeated member whose last value is the signed one.
  auto compact = nlohmann::json(signed_doc).dump();
  // Position 1 is just behind the opening brace, so "9.9.9" comes before the signed version and
  // the later member replaces it.
  compact.insert(1, R"("bundleVersion":"9.9.9",)");
  auto second = read_verified_manifest_file(write(compact), fixture::kAppVersion);
  ASSERT_TRUE(second) << second.error().code();
  EXPECT_NE(first->sha256, second->sha256);
  EXPECT_EQ(first->manifest, second->manifest);
}

TEST_F(RuntimeManifestFile, ChangedValueOrForeignKeyIsRefused) {
  auto renamed = signed_sample();
  fixture::component(renamed, "motion-node")["displayName"] = "Motion";
  EXPECT_EQ(read(write(renamed.dump(2))), "RUNTIME_SIGNATURE_INVALID");

  // This document is signed as a whole, but under a key id the reader does not accept, so the code
  // differs from that of a changed value.
  auto stranger = signed_document(fixture::sample_manifest(), "caldermoss-runtime-other-v1");
  EXPECT_EQ(read(write(stranger.dump(2))), "RUNTIME_SIGNATURE_UNTRUSTED");
}

TEST_F(RuntimeManifestFile, RulesAreCheckedBeforeTheSignature) {
  auto outdated = signed_sample();
  // Removing a component also breaks the signature. That the answer is "outdated" shows that the
  // rules ran first.
  outdated["components"].erase(1);
  EXPECT_EQ(read(write(outdated.dump())), "RUNTIME_BUNDLE_OUTDATED");

  auto wrong_algorithm = signed_sample();
  wrong_algorithm["signature"]["algorithm"] = "rsa";
  wrong_algorithm["signature"]["value"] = "x";
  EXPECT_EQ(read(write(wrong_algorithm.dump())), "RUNTIME_MANIFEST_INVALID");

  auto other_app = signed_sample();
  EXPECT_EQ(code_of(read_verified_manifest_file(write(other_app.dump()), "2.0.0")),
            "RUNTIME_APP_VERSION_INCOMPATIBLE");
}

TEST_F(RuntimeManifestFile, WhatIsNotAManifestDocument) {
  auto extra = signed_sample();
  // An unknown member makes the document invalid as such; it is not skipped, nor left for the
  // signature check to find.
  extra["archive"]["url"] = "https://example.invalid/runtime.tar.gz";
  const std::string cases[] = {
      "", "[]", "{\"kind\":", signed_sample().dump() + " {}", extra.dump(),
  };
  for (const auto& text : cases)
    EXPECT_EQ(read(write(text)), "RUNTIME_MANIFEST_INVALID") << text.substr(0, 40);
}

TEST_F(RuntimeManifestFile, OpensOnlyARegularFileInPlace) {
  // The same content is accepted under another file name, so the refusal of the link below is due
  // to the link alone.
  const auto real = write(signed_sample().dump(), "real.json");
  ASSERT_EQ(read(real), "");

  const auto link = dir_.path() / kManifestFileName;
  fs::create_symlink(real, link);
  EXPECT_EQ(read(link), "RUNTIME_MANIFEST_MISSING");
  EXPECT_EQ(read(dir_.path() / "absent.json"), "RUNTIME_MANIFEST_MISSING");
  EXPECT_EQ(read(dir_.path() / "no-such-dir" / "m.json"), "RUNTIME_MANIFEST_MISSING");

  // A named pipe nobody writes to is refused at once instead of blocking the reader.
  const auto pipe = dir_.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(read(pipe), "RUNTIME_MANIFEST_INVALID");

  // A directory can be opened but is no regular file. Like the pipe it counts as invalid, whereas
  // a link or an absent path counts as missing.
  fs::create_directory(dir_.path() / "dir.json");
  EXPECT_EQ(read(dir_.path() / "dir.json"), "RUNTIME_MANIFEST_INVALID");
}

TEST_F(RuntimeManifestFile, SizeCapIsSixtyFourMebibytes) {
  // Whitespace after the document is allowed, so padding reaches the cap exactly.
  auto text = signed_sample().dump();
  // Padding works only while the sample is shorter than the cap, since resize would otherwise cut
  // the document.
  text.resize(contracts::kMaxManifestBytes, ' ');
  const auto path = write(text);
  auto at_cap = read_verified_manifest_file(path, fixture::kAppVersion);
  ASSERT_TRUE(at_cap) << at_cap.error().code();
  EXPECT_EQ(at_cap->bytes.size(), contracts::kMaxManifestBytes);

  // The temporary stream closes at the end of this statement, so the extra byte is on disk before
  // the next read. One byte over the cap is enough for a refusal.
  std::ofstream(path, std::ios::app) << ' ';
  EXPECT_EQ(read(path), "RUNTIME_MANIFEST_INVALID");
}

TEST_F(RuntimeManifestFile, FileDigestStreamsTheWholeFileAndFollowsLinks) {
  const auto small = write("abc", "abc");
  EXPECT_EQ(sha256_file(small), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Larger than one read chunk, with bytes that differ across chunk boundaries.
  std::string big(2621440 + 7, '\0');
  // The pattern repeats every 251 bytes, a prime, so blocks of a power-of-two size start at
  // different points in it. A block that is skipped, repeated or swapped therefore changes the
  // digest.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 31 % 251);
  const auto large = write(big, "large");
  EXPECT_EQ(sha256_file(large), *digest::sha256_hex(big));

  // Hashing a file goes through links, unlike reading a manifest, which refuses them.
  fs::create_symlink(small, dir_.path() / "link");
  EXPECT_EQ(sha256_file(dir_.path() / "link"), sha256_file(small));

  // Here a missing file and a directory share one code; the manifest reader tells them apart.
  EXPECT_EQ(sha256_file(dir_.path() / "absent"), std::unexpected(error::codes::io_failed));
  EXPECT_EQ(sha256_file(dir_.path()), std::unexpected(error::codes::io_failed));
}

}  // namespace
}  // namespace caldermoss::runtime::manifest

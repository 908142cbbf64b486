/*
 * Builds a manifest, a gzip archive and a requirement that agree with one another, and can lay the
 * same files out on disk without an extraction. The digests are filled in from the inside out:
 * files, archive, signature, then the digest of the finished manifest text, which the requirement
 * carries. A change to an earlier step therefore has to be made before the later ones run.
 */
#pragma once

// A signed runtime whose eight files are real, and the requirement it satisfies.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../manifest/signed_sample.hpp"
#include "bundle_writer.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime_tree_fixture/runtime_tree_fixture.hpp"

namespace caldermoss::runtime::candidates::testing {

// Every regular file holds these 12 bytes. Tests damage a file with other text of the same length,
// so that its size still matches.
inline constexpr std::string_view kContent = "twelve bytes";

struct SignedRuntime {
  json::Value document;  // signed
  std::string text;      // the manifest file's bytes
  std::string archive;   // gzip tar of every file
  VerifiedManifest verified;
  AppRuntimeRequirement requirement;
};

inline SignedRuntime signed_runtime() {
  json::Value doc = runtime_manifest_fixture::sample_manifest();
  std::vector<test_bundle::TarEntry> entries;
  for (auto& component : doc["components"]) {
    for (auto& file : component["files"]) {
      const std::string path = file["path"].get<std::string>();
      if (file["kind"] == "regular") {
        file["sha256"] = test_bundle::sha256_hex(std::string(kContent));
        entries.push_back(test_bundle::file(path, std::string(kContent), 0755));
      } else {
        entries.push_back(test_bundle::symlink(path, file["target"].get<std::string>()));
      }
    }
  }
  const std::string archive = test_bundle::tar_bytes(entries, test_bundle::Compression::gzip);
  doc["archive"]["sha256"] = test_bundle::sha256_hex(archive);
  doc["archive"]["compressedBytes"] = archive.size();
  // Eight regular files of 12 bytes each make 96, so this figure must follow the content's length
  // and the number of files.
  doc["archive"]["installedBytes"] = 96;
  // Signing comes after the digests and sizes are set, since a later change to them would no
  // longer match the signature.
  doc = manifest::testing::signed_document(std::move(doc));
  SignedRuntime out;
  out.archive = archive;
  out.text = doc.dump(2) + "\n";
  out.document = json::Value::parse(out.text);
  out.verified.manifest = runtime_tree_fixture::read_manifest(out.document);
  // The digest covers the text as written to the file, including the final newline.
  out.verified.sha256 = test_bundle::sha256_hex(out.text);
  out.verified.bytes = out.text;
  const auto& m = out.verified.manifest;
  out.requirement = {"caldermoss_required_runtime",
                     1,
                     std::string(runtime_manifest_fixture::kAppVersion),
                     std::string(40, 'a'),
                     "linux-x86_64",
                     {"linux-x64", m.bundle_version, m.build.id, out.verified.sha256,
                      m.archive.sha256, m.archive.compressed_bytes, m.archive.installed_bytes}};
  return out;
}

// Every file and link of the manifest under `root`, as extraction would leave them.
inline void write_tree(const std::filesystem::path& root,
                       const contracts::RuntimeBundleManifest& m) {
  for (const auto& component : m.components) {
    for (const auto& file : component.files) {
      const auto path = root / file.path;
      std::filesystem::create_directories(path.parent_path());
      if (file.kind == "symlink") {
        std::filesystem::create_symlink(*file.target, path);
      } else {
        test_bundle::write_bytes(path, std::string(kContent));
        // The mode follows the manifest's executable flag.
        std::filesystem::permissions(path, std::filesystem::perms(file.executable ? 0755 : 0644));
      }
    }
  }
}

}  // namespace caldermoss::runtime::candidates::testing

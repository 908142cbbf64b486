/*
 * Pins what makes a source manifest valid: which relative paths are accepted, when two of them
 * count as one file, which entry ids are usable, and the exact bytes behind the digest and the Git
 * blob ids. Refusals are compared by kind, UnsafePath for path problems and EvidenceIncomplete for
 * bad ids or a manifest that cannot be encoded. Digests are checked against a hash of text written
 * out by hand, so a change in field order, spacing or escaping fails here.
 */
#include "imports/source/files/manifest/source_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/digest.hpp"

namespace manifest = caldermoss::imports::source_manifest;
using Kind = caldermoss::source_fault::SourceFault::Kind;

namespace {

TEST(PortablePath, AcceptsOnlyPathsSafeEverywhere) {
  // Several of these are near misses of refused names: "com0", "com10" and "console" next to the
  // device names, "a.git" and ".gitignore" next to ".git".
  for (std::string ok : {"a/b", "a b/c", "src/\u00C4\u00D6.txt", "com0", "com10/x", "console",
                         "a.git", ".gitignore"}) {
    auto checked = manifest::portable_path(ok);
    ASSERT_TRUE(checked) << ok;
    EXPECT_EQ(*checked, ok);
  }
  // Device names and ".git" are refused in any letter case, and a device name also with an
  // extension, as in "Com3.txt".
  for (std::string bad :
       {"",         "/a",       "a/",       "a//b",
        "./a",      "a/..",     "a/b.",     "a/b ",
        "a/.GIT/x", "nul",      "Com3.txt", "LPT9.txt",
        "Aux.c",    "a:b",      "a\\b",     "a<b",
        "a|b",      "a*b",      "a?b",      "a\"b",
        "a\tb",     "a\u0085b", "\xff",     "keys/sk-abcdefghijklmnopqrstuvwxyz0123456789ABCD"}) {
    auto checked = manifest::portable_path(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().kind(), Kind::UnsafePath) << bad;
  }
  // The slash replaces one character, so the length stays 4096, split into parts of 100 and 3995.
  // The limit is on the whole path, not on each part.
  EXPECT_TRUE(manifest::portable_path(std::string(4096, 'a').replace(100, 1, "/")));
  EXPECT_FALSE(manifest::portable_path(std::string(4097, 'a').replace(100, 1, "/")));
}

TEST(CollisionKey, FoldsCaseAndNormalForm) {
  EXPECT_EQ(manifest::collision_key("README.md"), manifest::collision_key("readme.MD"));
  EXPECT_EQ(manifest::collision_key("caf\u00E9"), manifest::collision_key("cafe\u0301"));
  EXPECT_EQ(manifest::collision_key("CAF\u00C9"), manifest::collision_key("cafe\u0301"));
  // Full mapping: the dotted capital I becomes "i" with a combining dot, not a plain "i".
  EXPECT_NE(manifest::collision_key("\u0130"), manifest::collision_key("i"));
  EXPECT_NE(manifest::collision_key("a/b"), manifest::collision_key("a/c"));
}

TEST(UniquePaths, RefusesTwoNamesForOneFile) {
  using Paths = std::vector<std::string>;
  EXPECT_TRUE(manifest::assert_unique_paths(Paths{}));
  EXPECT_TRUE(manifest::assert_unique_paths(Paths{"a/x", "a/y", "b"}));
  // "A/x" with "a/y" is refused because the two directories differ only in case. "a" with "a/x" is
  // refused in either order, as one name cannot be both file and directory.
  for (const Paths& bad :
       {Paths{"A/x", "a/y"}, Paths{"a", "a/x"}, Paths{"a/x", "a"}, Paths{"a/x", "a/x"},
        Paths{"README.md", "readme.MD"}, Paths{"caf\u00E9", "cafe\u0301"}, Paths{"ok", "a//b"}}) {
    auto checked = manifest::assert_unique_paths(bad);
    // The message prints two elements, so a list added above needs at least two.
    ASSERT_FALSE(checked) << bad[0] << " " << bad[1];
    EXPECT_EQ(checked.error().kind(), Kind::UnsafePath);
  }
  const std::vector<std::string_view> tree = {"x", "X"};
  EXPECT_FALSE(manifest::assert_unique_paths(tree));
}

TEST(UniqueEntryRefs, IdentifiersOnlyAndOnce) {
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string b = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  EXPECT_TRUE(manifest::unique_entry_refs(std::vector<std::string>{a, b}));
  // The last id has 0 where the accepted ones have the version digit 4: "069f" against "469f".
  for (const auto& bad : {std::vector<std::string>{a, a}, std::vector<std::string>{"entry-1"},
                          std::vector<std::string>{"0f8fad5b-d9cb-069f-a165-70867728950e"}}) {
    auto checked = manifest::unique_entry_refs(bad);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), Kind::EvidenceIncomplete);
  }
}

TEST(ManifestDigest, HashesTheCompactList) {
  EXPECT_EQ(manifest::metadata_digest({}).value(), caldermoss::digest::sha256_hex("[]").value());
  const std::string blob = std::string(40, 'a');
  std::map<std::string, manifest::ManifestFile> files = {
      {"src/a.txt", {12, false, blob}},
      {"bin/run \"x\"\n", {7, true, blob}},
  };
  // The rows follow the map's key order, so "bin/..." comes before "src/..." although it was
  // inserted second.
  const std::string expected = "[[\"bin/run \\\"x\\\"\\n\",7,true,\"" + blob +
                               "\"],[\"src/a.txt\",12,false,\"" + blob + "\"]]";
  EXPECT_EQ(manifest::metadata_digest(files).value(),
            caldermoss::digest::sha256_hex(expected).value());

  // A lone 0xff byte is not UTF-8, and one such path refuses the whole digest.
  files.emplace(std::string("bad\xff"), manifest::ManifestFile{1, false, blob});
  auto refused = manifest::metadata_digest(files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::EvidenceIncomplete);
}

TEST(ManifestDigest, EscapesControlsMinimally) {
  std::string out;
  ASSERT_TRUE(manifest::append_digest_string(out, "\x01\b\f\r\t\x1f/\\\u00e9"));
  // Controls without a short escape become four lower-case hex digits; the slash and the non-ASCII
  // letter stay as they are.
  EXPECT_EQ(out, "\"\\u0001\\b\\f\\r\\t\\u001f/\\\\\u00e9\"");
}

std::string blob_id(bool sha256, const std::vector<std::string>& chunks) {
  // Git hashes the size in a header ahead of the content, so the total must be known before the
  // first chunk.
  std::uint64_t size = 0;
  for (const auto& c : chunks)
    size += c.size();
  manifest::BlobHash hash(sha256, size);
  for (const auto& c : chunks)
    hash.update(c);
  return std::move(hash).finish().value();
}

TEST(BlobHash, MatchesGitObjectIds) {
  // The ids `git hash-object` gives (SHA-1 and SHA-256 object formats).
  EXPECT_EQ(blob_id(false, {}), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(blob_id(false, {"hello ", "world\n"}), "3b18e512dba79e4c8300dd08aeb37f8e728b8dad");
  EXPECT_EQ(blob_id(true, {}), "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813");
  // The length is given because the text holds a NUL: 8 bytes of header plus 12 of content make
  // 20.
  EXPECT_EQ(blob_id(true, {"hello world\n"}),
            caldermoss::digest::sha256_hex(std::string("blob 12\0hello world\n", 20)).value());
}

}  // namespace

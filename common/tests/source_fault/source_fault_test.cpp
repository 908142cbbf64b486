/*
 * Pins down how a fault is named, written as JSON, read back and worded for the user. A fault
 * without fields is written as a bare string, one with fields as an object whose single member is
 * the fault's name. The reader takes more than the writer produces, such as arrays, absent paths
 * and legacy names, so reading and writing are tested separately as well as in a round trip. Paths
 * go through one rule, diagnostic_path(), which decides whether they may appear in a message.
 */
#include "source_fault/source_fault.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "source_fault/source_fault_json.hpp"

namespace caldermoss::source_fault {
namespace {

using Kind = SourceFault::Kind;

TEST(SourceFault, EveryFaultRoundTripsThroughJsonUnderItsOwnName) {
  std::set<std::string> names;
  std::set<std::string> texts;
  // The cast relies on the kinds being numbered from 0 to kKindCount - 1 without gaps.
  for (std::size_t i = 0; i < SourceFault::kKindCount; ++i) {
    const auto kind = static_cast<Kind>(i);
    SourceFault fault(kind);
    // The four kinds that carry fields are rebuilt through their factories so that the round trip
    // has real values to lose. The rest stay as built from the kind alone. A new kind with fields
    // needs its own case here for those fields to be tested.
    switch (kind) {
      case Kind::FilesOnlyIncomplete:
        fault = SourceFault::files_only_incomplete_at("src/lib.rs");
        break;
      case Kind::SourceFileTooLarge:
        fault = SourceFault::source_file_too_large(std::nullopt, 10, 20);
        break;
      case Kind::SelectedChangesTooLarge:
        fault = SourceFault::selected_changes_too_large(10, 20);
        break;
      case Kind::BoundExceeded:
        fault = SourceFault::bound_exceeded(SourceLimit::Depth, 64, 65);
        break;
      default:
        break;
    }
    const std::string name(json_name(kind));
    names.insert(name);
    texts.insert(fault.user_text());
    // Name lookup has to be the exact inverse of json_name().
    EXPECT_EQ(fault_kind_from_name(name), kind) << name;

    auto text = write_source_fault(fault);
    ASSERT_TRUE(text.has_value());
    auto back = parse_source_fault(*text);
    ASSERT_TRUE(back.has_value()) << *text;
    EXPECT_EQ(*back, fault) << *text;
  }
  // The sets drop duplicates, so sizes equal to the number of kinds prove that no two kinds share
  // a JSON name or a user text.
  EXPECT_EQ(names.size(), SourceFault::kKindCount);
  EXPECT_EQ(texts.size(), SourceFault::kKindCount);
  EXPECT_EQ(write_source_fault(Kind::Cancelled).value(), "\"cancelled\"");
  EXPECT_EQ(json_name(Kind::SensitiveTrackedFile), "sensitive_tracked_file");
}

TEST(SourceFault, WritesFieldsInOrderWithNullPath) {
  // The text is compared, not the parsed value, because member order and an explicit null for a
  // missing path would be lost in a parsed comparison.
  EXPECT_EQ(write_source_fault(SourceFault::source_file_too_large(std::nullopt, 1, 2)).value(),
            R"({"source_file_too_large":{"path":null,"max":1,"observed":2}})");
  EXPECT_EQ(
      write_source_fault(SourceFault::bound_exceeded(SourceLimit::Entries, 100000, 100001)).value(),
      R"({"bound_exceeded":{"bound":"entries","max":100000,"observed":100001}})");
  EXPECT_EQ(write_source_fault(SourceFault::files_only_incomplete_at(std::nullopt)).value(),
            R"({"files_only_incomplete":{"path":null}})");
}

TEST(SourceFault, LegacyNamesReadAsPolicyUnavailable) {
  // The mapping goes one way: an old name is read as PolicyUnavailable and written back under the
  // current name, so the old one does not survive a read and a write.
  for (const char* legacy : {"native_sandbox_unavailable", "preview_loopback_unavailable"}) {
    auto fault = parse_source_fault(std::string("\"") + legacy + "\"");
    ASSERT_TRUE(fault.has_value()) << legacy;
    EXPECT_EQ(fault->kind(), Kind::PolicyUnavailable);
    EXPECT_EQ(write_source_fault(*fault).value(), "\"policy_unavailable\"");
  }
}

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<SourceFault> expected;  // nothing when refused
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
  // raw bytes.
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class SourceFaultReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SourceFaultReading, AcceptsTheWrittenShapesOnly) {
  auto fault = parse_source_fault(GetParam().text);
  // For a refused shape the test ends here; which message comes with the refusal is left to the
  // test of unknown names.
  if (!GetParam().expected) {
    EXPECT_FALSE(fault.has_value());
    return;
  }
  ASSERT_TRUE(fault.has_value()) << fault.error().message;
  EXPECT_EQ(*fault, *GetParam().expected);
}

// The first six shapes are accepted, the others refused. An array is positional in the written
// order, so ["depth",64,65] is bound, max, observed, and its length must match exactly. A missing
// path reads as no path, but a missing bound or count is refused. An unknown member is skipped,
// while a known one given twice is refused. A kind with fields can't be given as a bare string,
// and an object may name one fault only.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SourceFaultReading,
    ::testing::Values(
        ReadCase{"onlyCounts", R"({"source_file_too_large":{"max":1,"observed":2}})",
                 SourceFault::source_file_too_large(std::nullopt, 1, 2)},
        ReadCase{"withPath", R"({"source_file_too_large":{"path":"a/b.bin","max":1,"observed":2}})",
                 SourceFault::source_file_too_large("a/b.bin", 1, 2)},
        ReadCase{"unknownMemberIgnored",
                 R"({"selected_changes_too_large":{"max":1,"observed":2,"note":"x"}})",
                 SourceFault::selected_changes_too_large(1, 2)},
        ReadCase{"arrayForm", R"({"bound_exceeded":["depth",64,65]})",
                 SourceFault::bound_exceeded(SourceLimit::Depth, 64, 65)},
        ReadCase{"arrayNullPath", R"({"source_file_too_large":[null,1,2]})",
                 SourceFault::source_file_too_large(std::nullopt, 1, 2)},
        ReadCase{"emptyFilesOnly", R"({"files_only_incomplete":{}})",
                 SourceFault::files_only_incomplete_at(std::nullopt)},
        ReadCase{"arrayTooShort", R"({"bound_exceeded":["depth",64]})", std::nullopt},
        ReadCase{"arrayTooLong", R"({"selected_changes_too_large":[1,2,3]})", std::nullopt},
        ReadCase{"noBound", R"({"bound_exceeded":{"max":1,"observed":2}})", std::nullopt},
        ReadCase{"noObserved", R"({"source_file_too_large":{"max":1}})", std::nullopt},
        ReadCase{"unknownBound", R"({"bound_exceeded":{"bound":"files","max":1,"observed":2}})",
                 std::nullopt},
        ReadCase{"memberTwice", R"({"selected_changes_too_large":{"max":1,"max":2,"observed":3}})",
                 std::nullopt},
        ReadCase{"negativeCount", R"({"selected_changes_too_large":{"max":-1,"observed":3}})",
                 std::nullopt},
        ReadCase{"unknownName", R"("disk_on_fire")", std::nullopt},
        ReadCase{"wrongCase", R"("Cancelled")", std::nullopt},
        ReadCase{"fieldedAsString", R"("bound_exceeded")", std::nullopt},
        ReadCase{"twoFaults", R"({"cancelled":null,"unsafe_path":null})", std::nullopt},
        ReadCase{"number", "7", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SourceFault, UnknownNameListsEveryAcceptedName) {
  auto fault = parse_source_fault(R"("disk_on_fire")");
  ASSERT_FALSE(fault.has_value());
  // The message offers the legacy names along with the current ones, since both are accepted on
  // reading.
  EXPECT_NE(fault.error().message.find("`sensitive_tracked_file`"), std::string::npos);
  EXPECT_NE(fault.error().message.find("`preview_loopback_unavailable`"), std::string::npos);
  // The rejected name is not echoed, so text from the input does not end up in the message.
  EXPECT_EQ(fault.error().message.find("disk_on_fire"), std::string::npos);
}

TEST(FormatSize, UsesOneDecimalAboveBytes) {
  EXPECT_EQ(format_size(0), "0 bytes");
  EXPECT_EQ(format_size(1023), "1023 bytes");
  // Units step by 1024, and 1023 is the last size given in bytes. For example 300000000 / 1048576
  // is about 286.10, shown as 286.1 MiB.
  EXPECT_EQ(format_size(1024), "1.0 KiB");
  EXPECT_EQ(format_size(268435456), "256.0 MiB");
  EXPECT_EQ(format_size(300000000), "286.1 MiB");
  EXPECT_EQ(format_size(2147483648ULL), "2.0 GiB");
}

TEST(SourceFault, FormattedTexts) {
  // One byte over the limit would round to 256.0 MiB, the same text as the limit itself, and the
  // sentence would make no sense. In that case both are given as exact byte counts. At 300000000
  // the rounded texts differ, so the next case uses units.
  EXPECT_EQ(SourceFault::source_file_too_large(std::nullopt, 268435456, 268435457).user_text(),
            "A source file is 268435457 bytes. The file limit is 268435456 bytes. Choose a version "
            "or folder without this file, or leave it out of the selection.");
  EXPECT_EQ(SourceFault::source_file_too_large(std::nullopt, 268435456, 300000000).user_text(),
            "A source file is 286.1 MiB. The file limit is 256.0 MiB. Choose a version or folder "
            "without this file, or leave it out of the selection.");
  // Each number picks its own unit, so 2048 becomes 2.0 KiB beside a limit of 10 bytes. A path
  // that may be shown is put in curly quotes and replaces the words "A source file".
  EXPECT_EQ(SourceFault::file_too_large("assets/video.mov", 10, 2048).user_text(),
            "\u201Cassets/video.mov\u201D is 2.0 KiB. The file limit is 10 bytes. Choose a version "
            "or folder without this file, or leave it out of the selection.");
  EXPECT_EQ(SourceFault::files_only_incomplete("lib/a.c").user_text(),
            "The selected folder is missing required Git content \u201Clib/a.c\u201D. Restore the "
            "missing files or choose a complete source.");
  EXPECT_EQ(SourceFault::files_only_incomplete_at(std::nullopt).user_text(),
            "The selected folder is missing required Git content. Restore the missing files or "
            "choose a complete source.");
  // A stored path is judged again when shown.
  EXPECT_EQ(SourceFault::files_only_incomplete_at("config/.env").user_text(),
            SourceFault::files_only_incomplete_at(std::nullopt).user_text());
  // 3221225472 is 3 × 1024³, hence 3.0 GiB, and 1048576 is 1024², hence 1.0 MiB.
  EXPECT_EQ(SourceFault::selected_changes_too_large(1048576, 3221225472ULL).user_text(),
            "The selected changes would make the copy 3.0 GiB. Choose fewer files or use Last "
            "commit to stay within the 1.0 MiB limit.");
  // The wording depends on the bound: entries are counted with their noun, depth is a bare number,
  // and elapsed time has a sentence of its own in milliseconds.
  EXPECT_EQ(SourceFault::bound_exceeded(SourceLimit::Entries, 100000, 100001).user_text(),
            "The source exceeded the entry count limit (limit 100000 entries, observed 100001 "
            "entries).");
  EXPECT_EQ(SourceFault::bound_exceeded(SourceLimit::Depth, 64, 65).user_text(),
            "The source exceeded the directory depth limit (limit 64, observed 65).");
  EXPECT_EQ(SourceFault::bound_exceeded(SourceLimit::ElapsedMillis, 1500, 1501).user_text(),
            "The import exceeded its time limit (limit 1500 ms, observed 1501 ms).");
  // This text mentions the limit alone, 536870912 bytes as 512.0 MiB; the observed 9 does not
  // appear in it.
  EXPECT_EQ(SourceFault::bound_exceeded(SourceLimit::FolderScanBytes, 536870912, 9).user_text(),
            "Forvale can review up to 512.0 MiB of working files in a folder. Choose a smaller "
            "source.");
  EXPECT_EQ(SourceFault(Kind::CopyHistoryLimitExceeded).user_text(),
            "The repository\u2019s copied Git history exceeded the 4 GiB limit.");
  EXPECT_EQ(SourceFault(Kind::CopyGitUnavailable).user_text(),
            "Caldermoss's included Git tools could not run. Repair the included tools before "
            "trying again.");
}

struct PathCase {
  std::string path;
  bool shown;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.path; }
};

class DiagnosticPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DiagnosticPath, ShowsOnlySafePortableOrdinaryPaths) {
  // The result is either the path unchanged or nothing; a path is not shortened or masked to make
  // it fit.
  const auto shown = diagnostic_path(GetParam().path);
  EXPECT_EQ(shown.has_value(), GetParam().shown);
  if (shown) {
    EXPECT_EQ(*shown, GetParam().path);
  }
  // The constructors keep a path exactly when it may be shown.
  EXPECT_EQ(SourceFault::file_too_large(GetParam().path, 1, 2).path(), shown);
}

// Length is inclusive: 128 bytes are shown, 129 are not. Reserved device names are matched without
// regard to case or extension, so Com3.txt is refused, but com0 and console.log are ordinary
// names. Position can matter: .docker/config.json is refused at the top and shown below shell/app.
// Non-ASCII letters are allowed in general, but U+212A, the Kelvin sign, folds to k, so that entry
// is judged as .kube. A .env is refused even below node_modules, while .env.example is shown.
INSTANTIATE_TEST_SUITE_P(
    Paths, DiagnosticPath,
    ::testing::Values(
        PathCase{"src/main.rs", true}, PathCase{"a b/c", true},
        PathCase{"src/\u00C4\u00D6.txt", true}, PathCase{"node_modules/x/index.js", true},
        PathCase{".env.example", true}, PathCase{"web/.npmrc", true},
        PathCase{"shell/app/.docker/config.json", true}, PathCase{"com0/x", true},
        PathCase{"console.log", true}, PathCase{std::string(128, 'a'), true},
        PathCase{std::string(129, 'a'), false}, PathCase{"", false}, PathCase{"/etc/hosts", false},
        PathCase{"a/../b", false}, PathCase{"./a", false}, PathCase{"a//b", false},
        PathCase{"a/", false}, PathCase{"a/b.", false}, PathCase{"a/b ", false},
        PathCase{"a/.GIT/x", false}, PathCase{"nul", false}, PathCase{"Com3.txt", false},
        PathCase{"LPT9.x", false}, PathCase{"a:b", false}, PathCase{"a\\b", false},
        PathCase{"a*b", false}, PathCase{"tok/sk-abcdefghij", false},
        // Secret-bearing files never appear in messages.
        PathCase{"config/.env", false}, PathCase{".ENV", false},
        PathCase{"Config/.Env.Local", false}, PathCase{"keys/server.PEM", false},
        PathCase{".key", false}, PathCase{"home/.ssh/known", false},
        PathCase{".docker/config.json", false}, PathCase{"service-account-prod.json", false},
        PathCase{"x/.caldermoss-preview/a", false}, PathCase{"id_rsa", false},
        PathCase{"deploy/.\u212Aube/config", false}, PathCase{"node_modules/pkg/.env", false}));

}  // namespace
}  // namespace caldermoss::source_fault

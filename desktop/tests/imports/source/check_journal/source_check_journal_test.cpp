/*
 * Exercises the journal that one source operation keeps on disk, in a temporary directory. Each
 * stage is a file of its own, named from the operation id and the stage: create writes "prepared",
 * mark and publish add later stages, read checks the record against the import and owner asked
 * for, and retire_completed clears the files away. The calls that take a directory get a newly
 * opened handle, so what they share is the files themselves. Several expectations compare exact
 * bytes or the exact set of files.
 */
#include "imports/source/check_journal/source_check_journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "file_access/directory.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace journal = caldermoss::imports::source_check_journal;
namespace file_access = caldermoss::file_access;
using journal::CheckJournal;
using Kind = caldermoss::source_fault::SourceFault::Kind;

namespace {

constexpr std::string_view kImport = "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10";
constexpr std::string_view kOperation = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";
constexpr std::string_view kBoot = "9d2b1c4e-7a6f-4e3d-8c2b-1a0f9e8d7c6b";

const journal::SourceOwner kOwner{"3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", std::string(kBoot)};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }

  // The handle is moved out to the caller, so every use opens the directory again. A helper that
  // returns a value cannot use ASSERT, hence EXPECT before the dereference.
  file_access::SourceDirectory open() const {
    auto d =
        file_access::SourceDirectory::open_matching(dir_.path(), file_access::identities_equal);
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  }

  journal::SourceOperation operation(std::string id = std::string(kOperation)) const {
    return {std::move(id), kOwner, std::nullopt};
  }

  // Lists everything in the directory, so a comparison with a set of names also fails on a
  // leftover file that nobody named.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      out.insert(e.path().filename().string());
    return out;
  }

  // Puts bytes in place without going through the journal and replaces what the file held. The
  // temporary stream closes at the end of the statement, so the bytes can be read by the next one.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  std::string file(std::string_view stage) const {
    return journal::stage_file_name(kOperation, stage);
  }

  caldermoss::test_support::TempDir dir_;
};

TEST_F(JournalTest, StagesReadBackAsTheRunLeftThem) {
  auto created =
      CheckJournal::create(open(), std::string(kImport), std::string(kOperation), kOwner);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(files(), std::set<std::string>{file("prepared")});

  // Reads the journal from disk anew on each call, so the answers come from the files and not from
  // what `created` remembers. The two dereferences unwrap the expected and then the optional
  // inside it.
  auto read = [&] {
    auto j = CheckJournal::read(open(), kImport, operation());
    EXPECT_TRUE(j.has_value() && j->has_value());
    return std::move(**j);
  };
  EXPECT_EQ(read().never_started(), true);
  // The answer is an expected, so comparing it with false also fails on an error. EXPECT_TRUE
  // would only ask whether a value is held, and a held false would pass.
  EXPECT_EQ(read().shutdown_recorded(), false);

  ASSERT_TRUE(created->mark("started", "started"));
  ASSERT_TRUE(created->mark("settled", "settled"));
  ASSERT_TRUE(created->mark("stopped", "{\"outcome\":1}"));
  // A repeated mark keeps what was first written.
  ASSERT_TRUE(created->mark("stopped", "{\"outcome\":2}"));

  auto j = read();
  EXPECT_EQ(j.never_started(), false);
  EXPECT_EQ(j.shutdown_recorded(), true);
  auto completion = j.completion();
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(*completion, std::optional<std::string>("{\"outcome\":1}"));

  // A stage is never published twice.
  EXPECT_EQ(created->publish("started", "started").error().kind(), Kind::EvidenceIncomplete);
  // The "prepared" file of the first create is still there, so a second create for the same
  // operation is an error, not a way to reopen it. publish is just as strict, while mark accepts a
  // repeat.
  EXPECT_EQ(CheckJournal::create(open(), std::string(kImport), std::string(kOperation), kOwner)
                .error()
                .kind(),
            Kind::EvidenceIncomplete);
}

TEST_F(JournalTest, RecordIsCompactInMemberOrder) {
  auto created =
      CheckJournal::create(open(), std::string(kImport), std::string(kOperation), kOwner);
  ASSERT_TRUE(created.has_value());
  std::ifstream in(dir_ / file("prepared"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The whole file is compared, so a space between members or a newline at the end would fail.
  EXPECT_EQ(text, std::string("{\"importRef\":\"") + std::string(kImport) +
                      "\",\"operationId\":\"" + std::string(kOperation) +
                      "\",\"owner\":{\"generation\":\"" + kOwner.generation + "\",\"boot\":\"" +
                      std::string(kBoot) + "\"}}");
}

TEST_F(JournalTest, OperationIdInAnotherCaseFindsTheSameJournal) {
  std::string upper(kOperation);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(CheckJournal::create(open(), std::string(kImport), upper, kOwner));
  // file() starts from the lower-case id, so this holds only if creating under "5E0F4C1A-..."
  // leads to the same name as "5e0f4c1a-...".
  EXPECT_EQ(files(), std::set<std::string>{file("prepared")});

  auto j = CheckJournal::read(open(), kImport, operation());
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE(j->has_value());

  ASSERT_TRUE(CheckJournal::retire_completed(open(), upper));
  EXPECT_TRUE(files().empty());
}

TEST_F(JournalTest, ReadRefusesAnotherOwnerOrImport) {
  ASSERT_TRUE(CheckJournal::create(open(), std::string(kImport), std::string(kOperation), kOwner));

  auto other_boot = operation();
  // Differs from kBoot in the first digit alone, with the generation unchanged, so a matching
  // generation is not enough.
  other_boot.owner->boot = "1d2b1c4e-7a6f-4e3d-8c2b-1a0f9e8d7c6b";
  EXPECT_EQ(CheckJournal::read(open(), kImport, other_boot).error().kind(),
            Kind::EvidenceIncomplete);
  EXPECT_EQ(CheckJournal::read(open(), "1b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10", operation())
                .error()
                .kind(),
            Kind::EvidenceIncomplete);

  // Without an owner nothing is looked for.
  auto unowned = operation();
  unowned.owner.reset();
  auto none = CheckJournal::read(open(), kImport, unowned);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(JournalTest, RecordsThatAreNotTheJournalsOwnAreRefused) {
  struct Case {
    std::string prepared;
    Kind kind;
  };
  const std::string owner =
      "{\"generation\":\"" + kOwner.generation + "\",\"boot\":\"" + std::string(kBoot) + "\"}";
  // Ends right after the "owner" key, so head + owner + "}" is a complete record and each case
  // departs from it in one way.
  const std::string head = "{\"importRef\":\"" + std::string(kImport) + "\",\"operationId\":\"" +
                           std::string(kOperation) + "\",\"owner\":";
  // The last case is a well-formed record followed by 4096 spaces, which JSON permits, so only its
  // length can be refused. That is why its kind differs from the others.
  const Case cases[] = {
      {head + owner + ",\"extra\":1}", Kind::EvidenceIncomplete},
      {head + "{\"generation\":\"" + kOwner.generation + "\",\"boot\":\"" + std::string(kBoot) +
           "\",\"x\":1}}",
       Kind::EvidenceIncomplete},
      {"not json", Kind::EvidenceIncomplete},
      {head + owner + "}" + std::string(4096, ' '), Kind::BoundExceeded},
  };
  for (const auto& c : cases) {
    // Nothing is there to remove on the first pass, which is no error. Later passes start from a
    // new file, not from the mode and bytes of the case before.
    std::filesystem::remove(dir_ / file("prepared"));
    write(file("prepared"), c.prepared);
    ::chmod((dir_ / file("prepared")).c_str(), 0600);
    auto read = CheckJournal::read(open(), kImport, operation());
    ASSERT_FALSE(read.has_value()) << c.prepared;
    EXPECT_EQ(read.error().kind(), c.kind) << c.prepared;
  }
}

TEST_F(JournalTest, SettledMustHoldExactlyTheWord) {
  ASSERT_TRUE(CheckJournal::create(open(), std::string(kImport), std::string(kOperation), kOwner));
  auto j = CheckJournal::read(open(), kImport, operation());
  ASSERT_TRUE(j && *j);

  // "Settled" has the 7 bytes of the right word but another first letter, and reads as not
  // recorded. "settled\n" has 8 bytes and is an error instead. The same journal object sees both
  // writes, so it looks at the file on each call.
  write(file("settled"), "Settled");
  EXPECT_EQ((*j)->shutdown_recorded(), false);
  write(file("settled"), "settled\n");
  EXPECT_EQ((*j)->shutdown_recorded().error().kind(), Kind::BoundExceeded);
}

TEST_F(JournalTest, RetirementRemovesLeftoversAndRefusesBadIds) {
  write(journal::stage_file_name(kOperation, "stopped") + ".pending", "partial");
  // Dropping the first character leaves 35 of the id's 36. The call must fail before it removes
  // anything, which the file count after it confirms.
  EXPECT_EQ(CheckJournal::retire_completed(open(), kOperation.substr(1)).error().kind(),
            Kind::EvidenceIncomplete);
  EXPECT_EQ(files().size(), 1U);
  ASSERT_TRUE(CheckJournal::retire_completed(open(), kOperation));
  EXPECT_TRUE(files().empty());
}

}  // namespace

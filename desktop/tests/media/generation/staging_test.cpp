// The attempt's staging directory on a real file system: the lease, confinement of inputs, the
// checked reads, and the one output that is complete or gone.

#include "media/generation/staging/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "claims.hpp"
#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::media_generation::staging {
namespace {

namespace fs = std::filesystem;
using contracts::FailureCode;
namespace claims = test_claims;

// The first bytes of an MPEG audio frame: what an mp3 output must begin with.
const std::string kMp3Head = std::string("\xFF\xFB\x90\x64", 4) + std::string(60, '\0');
// A sound WAV beginning, so a check for mp3 must refuse it for its type and not as garbage. The
// explicit length of 16 is needed because the text holds zero bytes, at which a plain C string
// would end.
const std::string kWavHead =
    std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(48, '\0');

// Each test gets its own data folder with the attempt's inputs folder already made, because a
// lease is taken on an existing attempt. No lease is held until leased() is called.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(attempt_dir() / "inputs"); }
  fs::path root() const { return dir.path(); }
  fs::path attempt_dir() const { return root() / "media-generation-staging" / claims::kId; }
  // Moves the staging out of the expected value. The marker file stays on disk after the returned
  // object is gone, which is why this can succeed just once per attempt.
  AttemptStaging leased() {
    auto staging = AttemptStaging::lease(root(), claims::kId, "nonce-1");
    EXPECT_TRUE(staging);
    return std::move(*staging);
  }
  // Writes the file and describes it truthfully, so a test can falsify one property at a time and
  // know which check refused it.
  MediaInput input_of(const std::string& name, const std::string& bytes) {
    test_support::write_file(attempt_dir() / "inputs" / name, bytes);
    MediaInput input;
    // The bytes used in these tests are not a real PNG, yet they read back fine: the input checks
    // do not compare content with the declared type.
    input.mime_type = "image/png";
    input.byte_size = bytes.size();
    input.sha256 = *digest::sha256_hex(bytes);
    input.path = (attempt_dir() / "inputs" / name).string();
    return input;
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a link would not pass with the mode of its target. The
    // mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  test_support::TempDir dir;
};

// The first staging object is already destroyed when the second lease is tried, so it is the
// marker on disk that refuses it, not a live object. The first nonce must survive the attempt.
TEST_F(Staging, ALeaseIsTakenOnceAndNamesThisProcess) {
  (void)leased();
  const auto marker = attempt_dir() / "native.lease";
  EXPECT_EQ(test_support::read_file(marker),
            "{\"nonce\":\"nonce-1\",\"pid\":" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(mode_of(marker), 0600u);
  auto again = AttemptStaging::lease(root(), claims::kId, "nonce-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, FailureCode::request_rejected);
  EXPECT_NE(test_support::read_file(marker).find("nonce-1"), std::string::npos);
}

TEST_F(Staging, ALinkInPlaceOfEitherDirectoryIsRefused) {
  const fs::path real = root() / "real";
  // The link's target holds a folder with the right id, so code that followed the link would
  // succeed. The refusal can then come just from the link itself.
  fs::create_directories(real / claims::kId);
  fs::rename(root() / "media-generation-staging", root() / "moved");
  fs::create_directory_symlink(real, root() / "media-generation-staging");
  EXPECT_FALSE(AttemptStaging::lease(root(), claims::kId, "n"));
  // This removes the link, not the folder it points to. The second half then has a real parent
  // folder with a link one level down.
  fs::remove(root() / "media-generation-staging");
  fs::create_directories(root() / "media-generation-staging");
  fs::create_directory_symlink(real / claims::kId, attempt_dir());
  EXPECT_FALSE(AttemptStaging::lease(root(), claims::kId, "n"));
  // Nothing may be written through a link even when the lease is refused in the end.
  EXPECT_FALSE(fs::exists(real / claims::kId / "native.lease"));
}

// None of these files exist, so input_path judges the path alone. A doubled slash is harmless, but
// "..", a deeper folder, a relative path and the inputs folder itself are refused.
TEST_F(Staging, InputPathsStayDirectlyInsideInputs) {
  const auto staging = leased();
  const std::string inputs = (attempt_dir() / "inputs").string();
  struct Case {
    std::string path;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {inputs + "/a.png", true},
           {inputs + "//a.png", true},
           {inputs + "/deeper/a.png", false},
           {inputs + "/../a.png", false},
           {inputs + "/..", false},
           {inputs, false},
           {(attempt_dir() / "other" / "a.png").string(), false},
           {"inputs/a.png", false},
       }) {
    MediaInput input;
    input.path = c.path;
    EXPECT_EQ(staging.input_path(input).has_value(), c.accepted) << c.path;
  }
}

TEST_F(Staging, AnInputIsReadOnlyWhenItIsExactlyWhatTheClaimSays) {
  const auto staging = leased();
  const auto input = input_of("a.png", "png bytes");
  EXPECT_EQ(read_verified_input(staging, input).value(), "png bytes");
  EXPECT_TRUE(verify_input_file(staging, input));

  auto upper = input;
  // Digests are compared as lower-case text, so the same digest in capitals is a mismatch.
  for (auto& c : upper.sha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto longer = input_of("b.png", "png bytes!");
  // The file has 10 bytes and the claim now says 9, while the digest still fits the whole file.
  // Only the size can give it away.
  longer.byte_size -= 1;
  // A link to a file of the same size and content, in place of the file itself.
  const auto linked = input_of("c.png", "png bytes");
  fs::remove(linked.path);
  fs::create_symlink(attempt_dir() / "inputs" / "a.png", linked.path);
  for (const MediaInput* bad : std::initializer_list<const MediaInput*>{&upper, &longer, &linked}) {
    // Both entry points must refuse with the same code, whether the caller wants the bytes or just
    // the check.
    EXPECT_EQ(read_verified_input(staging, *bad).error().code, FailureCode::source_ineligible);
    EXPECT_EQ(verify_input_file(staging, *bad).error().code, FailureCode::source_ineligible);
  }
}

// The name follows from the claim's format, here output.mp3. The last path would lead to the right
// file but is refused for its "..", so the comparison does not resolve paths first.
TEST_F(Staging, TheOutputPathMustBeTheStagedOne) {
  const auto staging = leased();
  contracts::MediaNativeClaim claim;
  claim.output.format = contracts::OutputFormat::mp3;
  const std::string out = (attempt_dir() / "output.mp3").string();
  for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{
           {out, true},
           {(attempt_dir().string() + "//output.mp3"), true},
           {(attempt_dir() / "OUTPUT.mp3").string(), false},
           {(attempt_dir() / "output.wav").string(), false},
           {(attempt_dir() / "inputs" / ".." / "output.mp3").string(), false},
       }) {
    claim.staging.output_path = path;
    EXPECT_EQ(staging.output_path(claim).has_value(), ok) << path;
  }
}

TEST_F(Staging, TheWriterKeepsToItsLimitAndLeavesNothingPartial) {
  const auto staging = leased();
  const auto output = attempt_dir() / "output.mp3";
  {
    // The limit is 64 + 4 = 68 bytes. "abcd" fills it exactly and is accepted, and the next single
    // byte is refused, so the limit itself is allowed.
    auto writer = StagedWriter::create(staging, kMp3Head.size() + 4, contracts::OutputFormat::mp3);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(kMp3Head));
    ASSERT_TRUE(writer->write("abcd"));
    EXPECT_EQ(writer->write("e").error().code, FailureCode::output_too_large);
    // A refused write does not remove the file by itself; that happens when the unfinished writer
    // is destroyed at the end of this block.
    EXPECT_TRUE(fs::exists(output));
  }
  EXPECT_FALSE(fs::exists(output)) << "an unfinished output stays behind";

  auto writer = StagedWriter::create(staging, 1024, contracts::OutputFormat::mp3);
  // Creating this writer works because the first one removed its file; an output left behind would
  // have blocked it.
  ASSERT_TRUE(writer->write(kMp3Head));
  auto done = writer->finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (contracts::StagedOutput{"audio/mpeg", kMp3Head.size(),
                                            *digest::sha256_hex(kMp3Head)}));
  EXPECT_EQ(test_support::read_file(output), kMp3Head);
  EXPECT_EQ(mode_of(output), 0600u);
  // Created new: a second writer never truncates the finished file.
  EXPECT_EQ(StagedWriter::create(staging, 1024, contracts::OutputFormat::mp3).error().code,
            FailureCode::request_rejected);
  // The refused second writer must leave the finished bytes as they were, not just report an
  // error.
  EXPECT_EQ(test_support::read_file(output), kMp3Head);
}

TEST_F(Staging, FinishingChecksTheFirstBytes) {
  const auto staging = leased();
  // An output of the wrong type and an empty one fail alike. Writing accepts both, because the
  // first bytes are judged in finish().
  for (const auto& bytes : {kWavHead, std::string()}) {
    auto writer = StagedWriter::create(staging, 1024, contracts::OutputFormat::mp3);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(bytes));
    EXPECT_EQ(writer->finish().error().code, FailureCode::output_invalid);
    // The writer is still alive here, so finish() itself removes the file when it refuses. That
    // also lets the next round create its own.
    EXPECT_FALSE(fs::exists(attempt_dir() / "output.mp3"));
  }
}

TEST_F(Staging, TheSettledMarkerIsWrittenOnce) {
  const auto staging = leased();
  EXPECT_TRUE(create_marker(staging.directory_fd(), kSettledName, ""));
  EXPECT_EQ(mode_of(attempt_dir() / "native.settled"), 0600u);
  // The second call fails because the file exists, so of several callers just one can settle the
  // attempt.
  EXPECT_FALSE(create_marker(staging.directory_fd(), kSettledName, ""));
}

// The data folder moved aside, then another folder put at its path: the lease, the output and
// the settled marker go into the folder this process holds, never into the one at the path.
TEST(HeldDataFolder, AnAttemptIsLeasedAndWrittenInTheFolderHeldWhereverItIs) {
  const test_support::TempDir tmp;
  // canonical needs an existing path, so it resolves the temporary folder and the name is added
  // afterwards.
  const fs::path data = fs::canonical(tmp.path()) / "data";
  const fs::path aside = tmp.path() / "aside";
  const auto make_attempt = [](const fs::path& folder, const std::string& id) {
    fs::create_directories(folder / "media-generation-staging" / id / "inputs");
  };
  make_attempt(data, claims::kId);
  make_attempt(data, "second");
  // The descriptor must be opened before the rename. An open directory stays the same directory
  // when it is moved, so the descriptor now leads to the folder at its new place.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  fs::rename(data, aside);

  // The lambda returns nothing, which ASSERT needs. A failed ASSERT leaves just the lambda, and
  // the checks after it still run.
  const auto write_attempt = [&](const std::string& id) {
    auto staging = AttemptStaging::lease(data, id, "nonce-" + id);
    ASSERT_TRUE(staging);
    auto writer = StagedWriter::create(*staging, 1024, contracts::OutputFormat::mp3);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(kMp3Head));
    ASSERT_TRUE(writer->finish());
    ASSERT_TRUE(create_marker(staging->directory_fd(), kSettledName, ""));
  };
  const auto written_aside = [&](const std::string& id) {
    const auto attempt = aside / "media-generation-staging" / id;
    EXPECT_EQ(test_support::read_file(attempt / "native.lease"),
              "{\"nonce\":\"nonce-" + id + "\",\"pid\":" + std::to_string(::getpid()) + "}");
    EXPECT_EQ(test_support::read_file(attempt / "output.mp3"), kMp3Head);
    EXPECT_TRUE(fs::exists(attempt / "native.settled"));
  };

  // With nothing at the old path, code that worked by path would fail here or create the folder
  // again.
  write_attempt(claims::kId);
  written_aside(claims::kId);
  EXPECT_FALSE(fs::exists(data)) << "the folder was made again at its path";

  // A decoy with the same attempt id and an inputs folder. Code that worked by path would now
  // succeed in the wrong folder, which the round without a folder could not show.
  make_attempt(data, "second");
  write_attempt("second");
  written_aside("second");
  EXPECT_TRUE(fs::is_empty(data / "media-generation-staging" / "second" / "inputs"));
  // The decoy must still hold exactly one entry, the inputs folder made above; a lease, an output
  // or a settled marker would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "media-generation-staging" / "second"),
                          fs::directory_iterator()),
            1)
      << "written by path, in the folder put at it";
}

}  // namespace
}  // namespace caldermoss::media_generation::staging

// The drive context: output in pieces, input polls and signal names.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "imports/process/run/drive/process_drive.hpp"
#include "process_fixture.hpp"

namespace caldermoss::imports::process_drive {
namespace {

using process_fixture::Json;
namespace fixture = grant_fixture;

// Checks how a drive context cuts output into append requests, polls the agent service for input
// and turns the replies into batches or error texts. The cutting and the signal names are tested
// directly. The fixture tests start a sidecar, drive a context against it and compare the results,
// mostly together with the request bodies the sidecar recorded. Canned replies are passed to
// `routes` before the sidecar starts.
constexpr const char* kAppend = "/project-imports/process/native/append";
constexpr const char* kPoll = "/project-imports/process/native/poll";

TEST(PieceTest, CutsAt64KiBAndNeverInsideACharacter) {
  // Three bytes in UTF-8, so a cut at a fixed byte count can fall after its first or second byte.
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    const char* what;
    std::string text;
    // Expected piece lengths in bytes. With 65535 letters before the euro sign, a cut at 65536
    // would split it, so the first piece stops at 65535 and the second holds 3 bytes. With 65533
    // letters it ends exactly at 65536 and fits.
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"exactly 64 KiB", std::string(65536, 'a'), {65536}},
      {"one byte more", std::string(65537, 'a'), {65536, 1}},
      {"a character across the boundary", std::string(65535, 'a') + euro, {65535, 3}},
      {"a character that ends at the boundary", std::string(65533, 'a') + euro + "b", {65536, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    // The loop ends only if `piece_end` returns an offset beyond `start`; an empty piece would
    // make it run forever.
    for (std::size_t start = 0; start < c.text.size();) {
      const std::size_t end = piece_end(c.text, start);
      sizes.push_back(end - start);
      start = end;
    }
    EXPECT_EQ(sizes, c.sizes) << c.what;
  }
}

TEST(SignalNameTest, NamesTheThreeAndNumbersTheRest) {
  EXPECT_EQ(signal_name(2), "SIGINT");
  EXPECT_EQ(signal_name(9), "SIGKILL");
  EXPECT_EQ(signal_name(15), "SIGTERM");
  // Other numbers keep their decimal value, so the signal can still be told from the name.
  EXPECT_EQ(signal_name(6), "signal_6");
}

class DriveTest : public process_fixture::ProcessFixture {
 protected:
  ProcessDriveContext context() {
    // `canonical` resolves symlinks and throws if the directory does not exist.
    const auto guard = std::filesystem::canonical(dir.path());
    auto delivery =
        std::make_shared<ProcessDelivery>(guard, fixture::kJob, fixture::kNative, connection());
    return ProcessDriveContext(connection(), fixture::kJob, fixture::kNative, delivery);
  }
};

TEST_F(DriveTest, OutputGoesAsNumberedPieces) {
  start_sidecar();
  auto drive = context();
  // 65535 letters and a two-byte character make 65537 bytes. The limit falls between those two
  // bytes, so the pieces are 65535 and 2 bytes long.
  const std::string long_text = std::string(65535, 'a') + "\xC3\xA9";
  // Empty text succeeds but sends nothing and uses up no sequence number, which is why three
  // appends are expected below and not four.
  ASSERT_TRUE(drive.text("", false));
  ASSERT_TRUE(drive.text(long_text, true));
  ASSERT_TRUE(drive.text("hi6", false));
  EXPECT_EQ(drive.appended(), 3u);
  const auto sent = bodies(kAppend);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["event"], (Json{{"kind", "stderr"}, {"data", std::string(65535, 'a')}}));
  EXPECT_EQ(sent[1]["event"], (Json{{"kind", "stderr"}, {"data", "\xC3\xA9"}}));
  EXPECT_EQ(sent[2]["event"], (Json{{"kind", "stdout"}, {"data", "hi6"}}));
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i]["sequence"], i + 1);
}

TEST_F(DriveTest, PollReplies) {
  Json inputs = Json::array();
  for (int i = 1; i <= 17; ++i)
    inputs.push_back(Json{{"kind", "input"}, {"sequence", i}, {"data", "x"}});
  Json sixteen = inputs;
  // The copy without its last input has the largest accepted size; the full array is one too many.
  sixteen.erase(sixteen.end() - 1);
  const struct {
    const char* what;
    Json reply;
    const char* error;  // nullptr: a batch
  } cases[] = {
      {"no input yet", ok(Json{{"current", true}, {"inputs", Json::array()}}), nullptr},
      {"sixteen inputs", ok(Json{{"current", true}, {"inputs", sixteen}}), nullptr},
      {"seventeen inputs", ok(Json{{"current", true}, {"inputs", inputs}}),
       "Import information could not be confirmed."},
      {"an input numbered 0",
       ok(Json{{"current", true}, {"inputs", {{{"kind", "cancel"}, {"sequence", 0}}}}}),
       "Import information could not be confirmed."},
      {"a refusal", refusal(), "Imported command input is unavailable."},
      {"a success that says not ok",
       Json{{"ok", false}, {"result", {{"current", true}, {"inputs", Json::array()}}}},
       "Import information could not be confirmed."},
      {"a batch without current", ok(Json{{"inputs", Json::array()}}),
       "The import service could not be reached."},
  };
  // One answer per case, in the order of the cases. The loop below polls once per case, so replies
  // and expectations must stay in step.
  Json all = Json::array();
  for (const auto& c : cases)
    all.push_back(answer(kPoll, c.reply));
  routes(all);
  start_sidecar();
  const auto drive = context();
  for (const auto& c : cases) {
    // Asking for inputs after 4 does not make the batch numbered from 1 fail.
    auto batch = drive.inputs(4);
    if (c.error == nullptr) {
      EXPECT_TRUE(batch) << c.what << ": " << batch.error();
    } else {
      ASSERT_FALSE(batch) << c.what;
      EXPECT_EQ(batch.error(), c.error) << c.what;
    }
  }
  const auto sent = bodies(kPoll);
  ASSERT_FALSE(sent.empty());
  // Compares the text and not parsed JSON, so the member order counts too.
  EXPECT_EQ(raw_bodies(kPoll)[0], R"({"afterSequence":4,"jobRef":")" + fixture::kJob +
                                      R"(","nativeGeneration":")" + fixture::kNative + R"("})");
}

TEST_F(DriveTest, APollThatIsNotAnsweredInTime) {
  Json slow = answer(kPoll, ok(Json{{"current", true}, {"inputs", Json::array()}}));
  slow["delayMs"] = 1500;
  routes(Json::array({slow}));
  start_sidecar();
  auto delivery = std::make_shared<ProcessDelivery>(std::filesystem::canonical(dir.path()),
                                                    fixture::kJob, fixture::kNative, connection());
  // Only the polling connection has the 300 ms limit, well under the reply's 1500 ms delay; the
  // delivery keeps the default one.
  const ProcessDriveContext drive(connection(std::chrono::milliseconds(300)), fixture::kJob,
                                  fixture::kNative, delivery);
  auto batch = drive.inputs(0);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "The import service did not respond.");
}

}  // namespace
}  // namespace caldermoss::imports::process_drive

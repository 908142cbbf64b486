// Chat attachment records as they come from the agent service: what reads, what makes a reply
// unreadable, and what the page receives.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agents/chat_attachments/contracts/contracts.hpp"
#include "agents/chat_attachments/contracts/list.hpp"
#include "agents/chat_attachments/contracts/replies.hpp"
#include "attachment_json.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::chat_attachments {
namespace {

using nlohmann::ordered_json;

// Sends a reply through the path a real one takes: out as text, in through the strict parser, then
// through the reader and back out as written JSON. An empty result means that either the parser or
// the reader refused the reply, so EXPECT_FALSE on it covers both.
template <class Read>
std::optional<ordered_json> read_back(const ordered_json& reply, Read read) {
  auto value = json::parse(reply.dump());
  if (!value)
    return std::nullopt;
  auto record = read(*value, {});
  if (!record)
    return std::nullopt;
  // Parsing into ordered_json keeps the members in the order they were written, so a comparison of
  // dump() text checks that order as well as the values.
  return ordered_json::parse(*json::write(to_json(*record)));
}

// The smallest list reply that still reads: the four required members, no resourceImages and no
// limit set. Tests add to it or erase from it, so a member added here changes what the "bare" case
// proves.
ordered_json list_reply() {
  return {{"threadId", "t1"},
          {"drafts", ordered_json::array({testing::attachment()})},
          {"shared", ordered_json::array()},
          {"limits", ordered_json::object()}};
}

TEST(AttachmentRecord, EveryMemberIsWrittenEveryTimeAndUnknownOnesAreDropped) {
  ordered_json reply = testing::attachment();
  // Unknown members are put at the top level and inside preparation, since dropping them at one
  // level would not show that the other drops them too.
  reply["extra"] = {{"nested", {1, 2}}};
  reply["preparation"]["extra"] = true;
  const auto written = read_back(reply, contracts::read_attachment);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->dump(), testing::kWrittenAttachment);

  // The outer braces make an array of one object. Its members are out of order, one is unknown and
  // four are missing. The written form puts them in order, drops x and writes null for the four.
  reply["promotions"] = {{{"updatedAt", "u"}, {"status", "failed"}, {"projectId", "p"}, {"x", 1}}};
  // The largest unsigned 64-bit number must come back digit for digit, which it would not after a
  // trip through a double.
  reply["byteSize"] = 18446744073709551615u;
  // 4294967295 is the largest 32-bit count and still reads. The fault table below uses 4294967296,
  // one more, and expects a refusal.
  reply["preparation"]["sectionCount"] = 4294967295u;
  const auto promoted = read_back(reply, contracts::read_attachment);
  ASSERT_TRUE(promoted);
  EXPECT_EQ(promoted->at("promotions").dump(),
            R"([{"projectId":"p","status":"failed","resourceId":null,"fileId":null,)"
            R"("fileName":null,"message":null,"updatedAt":"u"}])");
  EXPECT_EQ(promoted->at("byteSize"), 18446744073709551615u);
}

TEST(AttachmentRecord, ShapeFaultsMakeTheReplyUnreadable) {
  // Each entry makes one change to an attachment that otherwise reads, so a refusal can be put
  // down to that change. Leaving a required member out and setting it to null are separate cases,
  // because a reader can easily treat them alike.
  const std::function<void(ordered_json&)> faults[] = {
      [](auto& j) { j.erase("promotions"); },
      [](auto& j) { j["promotions"] = nullptr; },
      [](auto& j) {
        // Has only projectId and status, while the promotion accepted in the test above also
        // carries updatedAt.
        j["promotions"] = {{{"projectId", "p"}, {"status", "promoted"}}};
      },
      [](auto& j) { j["byteSize"] = -1; },
      [](auto& j) { j["byteSize"] = 1.5; },
      [](auto& j) { j["byteSize"] = "12"; },
      [](auto& j) { j["preparation"]["sectionCount"] = 4294967296u; },
      [](auto& j) { j["state"] = "Draft"; },
      [](auto& j) { j["state"] = "archived"; },
      [](auto& j) { j["preparation"] = nullptr; },
      [](auto& j) { j["preparation"]["readable"] = "pdf"; },
      [](auto& j) { j["sha256"] = nullptr; },
  };
  for (const auto& fault : faults) {
    // Built anew for each fault, because the fault edits it in place and would otherwise carry
    // over into the next case.
    ordered_json reply = testing::attachment();
    fault(reply);
    EXPECT_FALSE(read_back(reply, contracts::read_attachment)) << reply.dump();
  }
}

TEST(AttachmentList, ListsLimitsAndImagesInTheirFixedForms) {
  ordered_json reply = list_reply();
  // One limit is given, one is null and two are absent. The last three all come out as null, so
  // the page finds the same four members in each reply.
  reply["limits"] = {{"maxFileBytes", 18446744073709551615u}, {"maxFilesPerMessage", nullptr}};
  // The image's members are shuffled to show that the output order is the writer's own. Optional
  // image members behave differently from limits: the null mimeType is left out rather than
  // written as null, and height appears because it has a value. The unknown part and extra are
  // dropped.
  reply["resourceImages"] = {{{"original",
                               {{"name", "o.png"},
                                {"sha256", "d"},
                                {"resourceId", "r0"},
                                {"projectId", "p"},
                                {"kind", "resource"},
                                {"extra", 1}}},
                              {"mimeType", nullptr},
                              {"height", 480},
                              {"createdAt", "c"},
                              {"sha256", "s"},
                              {"name", "i.png"},
                              {"resourceId", "r1"},
                              {"projectId", "p"},
                              {"part", {{"role", "layer"}}}}};
  // The reader takes any thread id and hands it on as it stands; it does not compare it with a
  // thread that was asked for.
  reply["threadId"] = "another thread";
  const auto written = read_back(reply, contracts::read_attachment_list);
  ASSERT_TRUE(written);
  EXPECT_EQ(
      written->dump(),
      std::string(R"({"resourceImages":[{"projectId":"p","resourceId":"r1","name":"i.png",)") +
          R"("sha256":"s","createdAt":"c","height":480,"original":{"kind":"resource",)"
          R"("projectId":"p","resourceId":"r0","sha256":"d","name":"o.png"}}],)"
          R"("threadId":"another thread","drafts":[)" +
          testing::kWrittenAttachment +
          R"(],"shared":[],"limits":{"maxFileBytes":18446744073709551615,)"
          R"("maxDraftsPerConversation":null,"maxFilesPerMessage":null,)"
          R"("maxDisplayNameLength":null}})");

  // A missing resourceImages reads as an empty array. The next test shows that an explicit null is
  // refused, so the two must not be merged.
  const auto bare = read_back(list_reply(), contracts::read_attachment_list);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->at("resourceImages").dump(), "[]");
  EXPECT_EQ(bare->at("limits").dump(),
            R"({"maxFileBytes":null,"maxDraftsPerConversation":null,"maxFilesPerMessage":null,)"
            R"("maxDisplayNameLength":null})");
}

TEST(AttachmentList, OneBadValueAnywhereRefusesTheWholeList) {
  const ordered_json image = {
      {"projectId", "p"}, {"resourceId", "r"}, {"name", "n"}, {"sha256", "s"}, {"createdAt", "c"}};
  // Puts the given original on a copy of the same image and wraps it in an array. The image has
  // the five plain members only, so the outcome depends on the original alone.
  const auto with_original = [&](ordered_json original) {
    ordered_json i = image;
    i["original"] = std::move(original);
    return ordered_json::array({i});
  };
  const std::function<void(ordered_json&)> faults[] = {
      [](auto& j) { j["resourceImages"] = nullptr; },
      [](auto& j) { j.erase("drafts"); },
      [](auto& j) { j.erase("shared"); },
      [](auto& j) { j.erase("threadId"); },
      [](auto& j) { j.erase("limits"); },
      [](auto& j) { j["limits"]["maxFilesPerMessage"] = 4294967296u; },
      [](auto& j) { j["limits"]["maxFileBytes"] = -1; },
      [](auto& j) { j["limits"]["maxDraftsPerConversation"] = 2.5; },
      [](auto& j) { j["limits"]["maxDisplayNameLength"] = "80"; },
      [&](auto& j) {
        // A resource original without its resourceId.
        j["resourceImages"] = with_original(
            {{"kind", "resource"}, {"projectId", "p"}, {"sha256", "s"}, {"name", "n"}});
      },
      [&](auto& j) {
        // Has all that a resource original needs; only the kind is one the reader does not know.
        j["resourceImages"] = with_original({{"kind", "file"},
                                             {"projectId", "p"},
                                             {"resourceId", "r"},
                                             {"sha256", "s"},
                                             {"name", "n"}});
      },
      [&](auto& j) { j["resourceImages"] = with_original("resource"); },
      [](auto& j) {
        // The faulty draft stands between two good ones, so a reader that skipped it, or looked
        // only at the first or the last, would fail here.
        auto second = testing::attachment("a2");
        second.erase("sha256");
        j["drafts"] = {testing::attachment(), second, testing::attachment("a3")};
      },
  };
  for (const auto& fault : faults) {
    ordered_json reply = list_reply();
    fault(reply);
    EXPECT_FALSE(read_back(reply, contracts::read_attachment_list)) << reply.dump();
  }
  ordered_json last = list_reply();
  // The counterpart to the refused originals: the same image reads once its original is complete.
  // The kind comes last in the input and still decides which members are expected, and it is
  // written first.
  last["resourceImages"] = with_original({{"threadId", "t"},
                                          {"attachmentId", "a"},
                                          {"sha256", "s"},
                                          {"name", "n"},
                                          {"kind", "attachment"}});
  const auto written = read_back(last, contracts::read_attachment_list);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("resourceImages")[0]["original"].dump(),
            R"({"kind":"attachment","threadId":"t","attachmentId":"a","sha256":"s","name":"n"})");
}

TEST(AttachmentReplies, PreviewShareAndLocalAction) {
  // readBytes is 4294967296, one past 32 bits, so it needs a wider type than sectionCount does.
  // The redaction member is unknown to the reader and must not reach the page.
  const ordered_json preview = {{"attachment", testing::attachment()},
                                {"content", "aGk="},
                                {"encoding", "latin1"},
                                {"truncated", true},
                                {"byteLimit", 2},
                                {"readBytes", 4294967296u},
                                {"redaction", {{"applied", true}}}};
  const auto written = read_back(preview, contracts::read_file_preview);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->dump(), std::string(R"({"attachment":)") + testing::kWrittenAttachment +
                                 R"(,"content":"aGk=","encoding":"latin1","truncated":true,)"
                                 R"("byteLimit":2,"readBytes":4294967296})");
  // Tries each member first as null and then missing. Both must be refused, so a preview never
  // passes for complete when the service did not say whether it was truncated.
  for (const char* member : {"readBytes", "truncated"}) {
    ordered_json broken = preview;
    broken[member] = nullptr;
    EXPECT_FALSE(read_back(broken, contracts::read_file_preview)) << member;
    broken.erase(member);
    EXPECT_FALSE(read_back(broken, contracts::read_file_preview)) << member;
  }

  const ordered_json thread = {{"threadId", "t1"},        {"title", "Plan"},
                               {"provider", "codex_cli"}, {"status", "active"},
                               {"turnCount", 0},          {"createdAt", "c"},
                               {"updatedAt", "u"},        {"turns", ordered_json::array()}};
  const ordered_json share = {{"replayed", true}, {"turnId", "u9"}, {"thread", thread}, {"x", 1}};
  const auto shared = read_back(share, contracts::read_share_result);
  ASSERT_TRUE(shared);
  // Read from text, as a reply is: a literal 0 here would be a signed integer.
  auto detail = planning_chat::pm_chat::read_thread_detail(*json::parse(thread.dump()));
  ASSERT_TRUE(detail);
  // The thread inside a share result must be written exactly as the planning chat writes it, so
  // the expected text is built with that module's own reader and writer instead of a second copy
  // of the format.
  EXPECT_EQ(shared->dump(), R"({"thread":)" + planning_chat::pm_chat::to_json(*detail).dump() +
                                R"(,"turnId":"u9","replayed":true})");
  for (const ordered_json& replayed : {ordered_json(nullptr), ordered_json("true")}) {
    ordered_json broken = share;
    broken["replayed"] = replayed;
    EXPECT_FALSE(read_back(broken, contracts::read_share_result));
  }
  // A fault inside the nested thread refuses the whole share result, even though turnId and
  // replayed are good.
  ordered_json no_turns = share;
  no_turns["thread"].erase("turns");
  EXPECT_FALSE(read_back(no_turns, contracts::read_share_result));

  // Neither opened nor revealed is given, and both are written as null. The next two checks show
  // the limits of that: a value of the wrong type is refused, and fileName must be there.
  const auto action = read_back({{"fileName", "f"}, {"attachmentId", "other"}, {"x", 1}},
                                contracts::read_local_action);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->dump(),
            R"({"opened":null,"revealed":null,"attachmentId":"other","fileName":"f"})");
  EXPECT_FALSE(read_back({{"fileName", "f"}, {"attachmentId", "a"}, {"opened", "yes"}},
                         contracts::read_local_action));
  EXPECT_FALSE(read_back({{"attachmentId", "a"}}, contracts::read_local_action));
}

}  // namespace
}  // namespace caldermoss::chat_attachments

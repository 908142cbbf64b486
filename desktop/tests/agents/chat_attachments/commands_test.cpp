// The attachment commands against the development agent service: each one's route and body, what
// it refuses before sending anything, and what the page gets back.

#include "agents/chat_attachments/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "../../resources/library_fixture.hpp"
#include "attachment_json.hpp"

namespace caldermoss::chat_attachments {
namespace {

using resources::testing::json;
using resources::testing::kUnreadable;
using resources::testing::ordered_json;
using testing::attachment;
using testing::kWrittenAttachment;

// Narrows the library fixture to the attachment commands, so the tests name a command and its
// arguments without repeating the table of bindings.
class AttachmentCommands : public resources::testing::LibraryFixture {
 protected:
  // This overload hides the inherited one of the same name, which is why the body must qualify its
  // call with LibraryFixture. Leaving out the arguments passes an empty object, not null.
  command_binding::Reply call(std::string_view command,
                              const ordered_json& args = ordered_json::object()) {
    return LibraryFixture::call(commands::bindings(), command, args);
  }
};

// Builds the full refusal text, since the message names both the argument at fault and the
// command. Comparing all of it shows that the right one of two ids was blamed.
std::string not_a_segment(std::string_view key, std::string_view command) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: expected an id that is not empty, \".\" or \"..\"";
}

// Ids with a slash or a space are used because they would change the path if inserted raw: t/1
// must travel as t%2F1, one segment, and "a b" as a%20b.
TEST_F(AttachmentCommands, EachCommandTakesItsRouteWithEveryIdEncoded) {
  // Its attachmentId is a1 even where the request is for "a b", so the checks on the result show
  // that the page gets the record from the reply and not one put together from the arguments.
  const json record = attachment();
  const json thread = {{"threadId", "t1"},   {"title", "Plan"},       {"provider", "codex_cli"},
                       {"status", "active"}, {"turnCount", 0},        {"createdAt", "c"},
                       {"updatedAt", "u"},   {"turns", json::array()}};
  routes(json::array({
      route("GET", "/pm-chat/threads/t%2F1/attachments", 200,
            {{"threadId", "t/1"},
             {"drafts", {record}},
             {"shared", json::array()},
             {"limits", json::object()}}),
      route("DELETE", "/pm-chat/threads/t1/attachments/a%20b", 200, record),
      route("POST", "/pm-chat/threads/t1/attachments/a1/retry", 200, record),
      route("POST", "/pm-chat/threads/t1/attachments/project-resource", 200, record),
      route("POST", "/pm-chat/threads/t1/attachments/share", 200,
            {{"thread", thread}, {"turnId", "u1"}, {"replayed", false}}),
      route("POST", "/pm-chat/threads/t%2F1/attachments/a%20b/open", 200,
            {{"attachmentId", "a b"}, {"fileName", "f"}, {"opened", false}}),
      route("POST", "/pm-chat/threads/t1/attachments/a1/reveal", 200,
            {{"attachmentId", "a1"}, {"fileName", "f"}, {"revealed", true}}),
  }));
  start();
  // One command with the request line and body it must produce. An empty body means that none is
  // sent, which differs from the "{}" of the commands that post without any data.
  struct Case {
    const char* command;
    ordered_json args;
    std::string request;
    std::string body;
  };
  // A resource id goes in the body, where r/1 stays as it is; only ids in the path are encoded.
  // The two share rows fix the body's order whatever the order of the arguments: absent ids are
  // written as null, an empty list is still sent, and the repeated "b" is kept in its place.
  const Case cases[] = {
      {"list_pm_chat_attachments",
       {{"threadId", "t/1"}},
       "GET /pm-chat/threads/t%2F1/attachments",
       ""},
      {"remove_pm_chat_attachment",
       {{"threadId", "t1"}, {"attachmentId", "a b"}},
       "DELETE /pm-chat/threads/t1/attachments/a%20b",
       ""},
      {"retry_pm_chat_attachment_preparation",
       {{"threadId", "t1"}, {"attachmentId", "a1"}},
       "POST /pm-chat/threads/t1/attachments/a1/retry",
       "{}"},
      {"attach_pm_chat_project_resource",
       {{"threadId", "t1"}, {"resourceId", "r/1"}},
       "POST /pm-chat/threads/t1/attachments/project-resource",
       R"({"resourceId":"r/1"})"},
      {"share_pm_chat_attachments",
       {{"threadId", "t1"}, {"attachmentIds", json::array()}},
       "POST /pm-chat/threads/t1/attachments/share",
       R"({"attachmentIds":[],"submissionId":null,"voiceSessionId":null})"},
      {"share_pm_chat_attachments",
       {{"threadId", "t1"},
        {"voiceSessionId", "v1"},
        {"attachmentIds", {"b", "a", "b"}},
        {"submissionId", "s1"}},
       "POST /pm-chat/threads/t1/attachments/share",
       R"({"attachmentIds":["b","a","b"],"submissionId":"s1","voiceSessionId":"v1"})"},
      {"open_pm_chat_attachment",
       {{"threadId", "t/1"}, {"attachmentId", "a b"}},
       "POST /pm-chat/threads/t%2F1/attachments/a%20b/open",
       "{}"},
      {"reveal_pm_chat_attachment",
       {{"threadId", "t1"}, {"attachmentId", "a1"}},
       "POST /pm-chat/threads/t1/attachments/a1/reveal",
       "{}"},
  };
  // last_request and last_body are read right after each call because the next call replaces them.
  for (const auto& c : cases) {
    const auto reply = call(c.command, c.args);
    EXPECT_TRUE(reply.has_value()) << c.command << ": " << error_text(reply);
    EXPECT_EQ(last_request(), c.request) << c.command;
    EXPECT_EQ(last_body(), c.body) << c.command;
  }
  // No body, so no content type either.
  EXPECT_FALSE(received()[1]["headers"].contains("Content-Type"));

  // The reply has only the required members, so the written form also shows the optional ones,
  // such as mimeType and turnId, filled in as null.
  EXPECT_EQ(
      result_text(call("remove_pm_chat_attachment", {{"threadId", "t1"}, {"attachmentId", "a b"}})),
      kWrittenAttachment);
  // Opening and revealing are written with the same members, and the one that does not apply is
  // null. opened being false is still a successful reply, not an error.
  EXPECT_EQ(
      result_text(call("open_pm_chat_attachment", {{"threadId", "t/1"}, {"attachmentId", "a b"}})),
      R"({"opened":false,"revealed":null,"attachmentId":"a b","fileName":"f"})");
  // The assertion must hold before the reply is dereferenced in the checks that follow.
  const auto listed = call("list_pm_chat_attachments", {{"threadId", "t/1"}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["drafts"][0].dump(), kWrittenAttachment);
  // The route's reply has no resourceImages; the page gets an empty list for it, not null.
  EXPECT_EQ((*listed)["resourceImages"].dump(), "[]");
}

// The upload argument alone decides between the plain route and the chunked one, and it is passed
// on without a check of its shape.
TEST_F(AttachmentCommands, AnUploadIsOneRequestOrOneChunkedStep) {
  // The two routes differ only in their query and answer differently, so the result of a call also
  // reveals which one was taken.
  routes(json::array({
      route("POST", "/pm-chat/threads/t1/attachments", 200, {{"z", nullptr}, {"a", 1}}),
      route("POST", "/pm-chat/threads/t1/attachments?chunked=1", 200, nullptr),
  }));
  start();
  // The smallest accepted call: the contents may be an empty string, and the missing mimeType is
  // sent as null.
  const ordered_json base = {{"threadId", "t1"}, {"fileName", "a.png"}, {"contentsBase64", ""}};
  struct Case {
    ordered_json upload;  // null: none given
    std::string request;
    std::string body;
  };
  // The closing brace is left off on purpose, so that each case can end the object at once or
  // append its upload member first.
  const std::string three = R"({"fileName":"a.png","mimeType":null,"contentsBase64":"")";
  // The test is for null, not for truth: false, 0, "" and [] each count as an upload and select
  // the chunked route. An object is sent with sorted keys, so uploadId and action arrive as action
  // and uploadId.
  const Case cases[] = {
      {nullptr, "POST /pm-chat/threads/t1/attachments", three + "}"},
      {false, "POST /pm-chat/threads/t1/attachments?chunked=1", three + R"(,"upload":false})"},
      {0, "POST /pm-chat/threads/t1/attachments?chunked=1", three + R"(,"upload":0})"},
      {"", "POST /pm-chat/threads/t1/attachments?chunked=1", three + R"(,"upload":""})"},
      {json::array(), "POST /pm-chat/threads/t1/attachments?chunked=1", three + R"(,"upload":[]})"},
      {{{"uploadId", "u"}, {"action", "finish"}},
       "POST /pm-chat/threads/t1/attachments?chunked=1",
       three + R"(,"upload":{"action":"finish","uploadId":"u"}})"},
  };
  // The first case sets upload to an explicit null, which must act like leaving it out: the plain
  // route, and no upload member in the body.
  for (const auto& c : cases) {
    ordered_json args = base;
    args["upload"] = c.upload;
    const auto reply = call("upload_pm_chat_attachment", args);
    EXPECT_TRUE(reply.has_value()) << error_text(reply);
    EXPECT_EQ(last_request(), c.request) << c.upload.dump();
    EXPECT_EQ(last_body(), c.body) << c.upload.dump();
  }
  // Here upload is missing altogether. The answer comes from the plain route, with its keys
  // sorted: {"z":null,"a":1} becomes {"a":1,"z":null}.
  EXPECT_EQ(result_text(call("upload_pm_chat_attachment", base)), R"({"a":1,"z":null})");
  // A null reply to a chunked step is passed on as a result; it is not taken for an unreadable
  // reply.
  ordered_json chunked = base;
  chunked["upload"] = {{"action", "abort"}};
  EXPECT_EQ(result_text(call("upload_pm_chat_attachment", chunked)), "null");
}

// Encoding cannot help with these three ids. An empty one leaves no segment at all, and dots are
// not changed by percent-encoding, while "." and ".." have a special meaning in URL paths, so the
// request could end up at a different route.
TEST_F(AttachmentCommands, IdsThatCannotBeASegmentAreRefusedBeforeAnythingIsSent) {
  start();
  // Each id is tried in both positions with a valid partner, so that a check on only one of the
  // two arguments would be noticed.
  for (const char* id : {"", ".", ".."}) {
    for (const char* command : {"remove_pm_chat_attachment", "retry_pm_chat_attachment_preparation",
                                "open_pm_chat_attachment", "reveal_pm_chat_attachment",
                                "get_pm_chat_attachment_preview"}) {
      EXPECT_EQ(error_text(call(command, {{"threadId", "t1"}, {"attachmentId", id}})),
                not_a_segment("attachmentId", command))
          << id;
      EXPECT_EQ(error_text(call(command, {{"threadId", id}, {"attachmentId", "a1"}})),
                not_a_segment("threadId", command))
          << id;
    }
    // Listing takes no attachment id, so it is checked apart from the commands that need both.
    EXPECT_EQ(error_text(call("list_pm_chat_attachments", {{"threadId", id}})),
              not_a_segment("threadId", "list_pm_chat_attachments"));
  }
  // A list holding a number is refused as a whole; the number is not turned into text or dropped.
  EXPECT_EQ(
      error_text(call("share_pm_chat_attachments", {{"threadId", "t1"}, {"attachmentIds", {1}}})),
      "invalid args `attachmentIds` for command `share_pm_chat_attachments`: expected an "
      "array of strings");
  // The messages alone would not prove that nothing was sent; the empty log of requests does.
  EXPECT_TRUE(received().empty());
}

// All but one of the routes answer 200, so the refusals come from the content of the reply and not
// from its status.
TEST_F(AttachmentCommands, RepliesThatBreakTheirRecordAreUnreadable) {
  // A valid record short of one required member: the list of promotions must be present even when
  // it is empty.
  json incomplete = attachment();
  incomplete.erase("promotions");
  // Each reply breaks in its own way: a missing member, a nested thread that has only its id, a
  // string where a boolean belongs, and an empty body. The 404 is the contrast, a proper error
  // with a message.
  routes(json::array({
      route("POST", "/pm-chat/threads/t1/attachments/a1/retry", 200, incomplete),
      route("POST", "/pm-chat/threads/t1/attachments/share", 200,
            {{"thread", {{"threadId", "t1"}}}, {"turnId", "u1"}, {"replayed", false}}),
      route("POST", "/pm-chat/threads/t1/attachments/a1/open", 200,
            {{"attachmentId", "a1"}, {"fileName", "f"}, {"opened", "yes"}}),
      {{"method", "POST"},
       {"path", "/pm-chat/threads/t1/attachments/a1/reveal"},
       {"status", 200},
       {"raw", ""}},
      route("POST", "/pm-chat/threads/t1/attachments/project-resource", 404,
            {{"message", "No such resource."}}),
  }));
  start();
  const ordered_json ids = {{"threadId", "t1"}, {"attachmentId", "a1"}};
  EXPECT_EQ(error_text(call("retry_pm_chat_attachment_preparation", ids)), kUnreadable);
  EXPECT_EQ(error_text(
                call("share_pm_chat_attachments", {{"threadId", "t1"}, {"attachmentIds", {"a1"}}})),
            kUnreadable);
  EXPECT_EQ(error_text(call("open_pm_chat_attachment", ids)), kUnreadable);
  EXPECT_EQ(error_text(call("reveal_pm_chat_attachment", ids)), kUnreadable);
  // A failure reported by the agent service reaches the page in its own words, and is not replaced
  // by the general text for unreadable replies.
  EXPECT_EQ(error_text(call("attach_pm_chat_project_resource",
                            {{"threadId", "t1"}, {"resourceId", "r1"}})),
            "No such resource.");
}

// The order of the checks is visible from the error text: if the connection were looked at first,
// each of these calls would report it instead of the bad option.
TEST_F(AttachmentCommands, ThePreviewQueryIsCheckedBeforeTheAgentServiceIsAsked) {
  // Started without the agent service, so that a call which passes the checks ends in a known
  // error.
  start(/*with_sidecar=*/false);
  const auto command = "get_pm_chat_attachment_preview";
  const ordered_json ids = {{"threadId", "t1"}, {"attachmentId", "a1"}};
  // Adds the options under test to a fresh copy of the two ids, so nothing carries over from one
  // call to the next.
  const auto with = [&](ordered_json extra) {
    ordered_json args = ids;
    args.update(extra);
    return args;
  };
  // Names must match exactly, including case and hyphen, and an empty string is a wrong value, not
  // an omitted option.
  for (const char* encoding : {"UTF8", "utf-8", ""})
    EXPECT_EQ(error_text(call(command, with({{"encoding", encoding}}))),
              "Unsupported file preview encoding.");
  EXPECT_EQ(error_text(call(command, with({{"variant", "Thumbnail"}}))),
            "Unsupported file preview variant.");
  // With both options wrong, only the encoding is reported, so it is checked before the variant.
  EXPECT_EQ(error_text(call(command, with({{"variant", "large"}, {"encoding", "hex"}}))),
            "Unsupported file preview encoding.");
  // A limit of the wrong type fails as an invalid argument, with a message that names the command,
  // unlike the unsupported names above. Negative and fractional numbers are refused, not clamped
  // or rounded.
  for (const ordered_json& limit : {ordered_json(-1), ordered_json(1.5)})
    EXPECT_EQ(error_text(call(command, with({{"byteLimit", limit}}))),
              "invalid args `byteLimit` for command `get_pm_chat_attachment_preview`: expected an "
              "unsigned 64-bit integer");
  // Accepted values go on to the connection, which is not there.
  EXPECT_EQ(error_text(call(command, with({{"encoding", "base64"}, {"variant", "thumbnail"}}))),
            "Sidecar connection is not ready.");
}

// The query is part of the request line, so a different order of its parts would be a different
// request to the routes below.
TEST_F(AttachmentCommands, ThePreviewQueryHoldsItsPartsInAFixedOrder) {
  const json preview = {{"attachment", attachment()}, {"content", ""},  {"encoding", "base64"},
                        {"truncated", false},         {"byteLimit", 0}, {"readBytes", 0}};
  // The second route holds all three options in the order byteLimit, encoding, variant.
  routes(json::array({
      route("GET", "/pm-chat/threads/t1/attachments/a1/preview", 200, preview),
      route("GET",
            "/pm-chat/threads/t1/attachments/a1/preview?byteLimit=4096&encoding=base64&"
            "variant=thumbnail",
            200, preview),
  }));
  start();
  const auto command = "get_pm_chat_attachment_preview";
  // With no options given, the path ends without a question mark; defaults are not written out.
  EXPECT_TRUE(call(command, {{"threadId", "t1"}, {"attachmentId", "a1"}}));
  EXPECT_EQ(last_request(), "GET /pm-chat/threads/t1/attachments/a1/preview");
  // The arguments are shuffled and variant comes first, yet the request has to match the route
  // with the fixed order.
  const auto all = call(command, {{"variant", "thumbnail"},
                                  {"encoding", "base64"},
                                  {"threadId", "t1"},
                                  {"byteLimit", 4096},
                                  {"attachmentId", "a1"}});
  // byteLimit is 0 here although 4096 was asked for: the figure is the one in the reply, not an
  // echo of the argument.
  EXPECT_EQ(result_text(all), std::string(R"({"attachment":)") + kWrittenAttachment +
                                  R"(,"content":"","encoding":"base64","truncated":false,)"
                                  R"("byteLimit":0,"readBytes":0})");
  (void)call(command, {{"threadId", "t1"}, {"attachmentId", "a1"}, {"byteLimit", 0}});
  // A limit of zero is a given value and must appear in the query; treating it as absent would
  // drop it. No route is set for this request, so its result is ignored and only the request line
  // counts.
  EXPECT_EQ(last_request(), "GET /pm-chat/threads/t1/attachments/a1/preview?byteLimit=0");
}

}  // namespace
}  // namespace caldermoss::chat_attachments

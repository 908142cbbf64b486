// The library commands against the development agent service: the request each one makes, what
// it refuses before sending anything, and what the page gets back.

#include "resources/commands/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "resource_json.hpp"

namespace caldermoss::resources::testing {
namespace {

using namespace std::chrono_literals;

// Runs each library command through its real binding and compares exact texts: the request line
// and body the service recorded, and the reply or error handed back. A test scripts its answers
// with routes(), brings the service up with start(), makes calls through call(), then reads the
// record through last_request(), last_body() and received(). routes() can also be called again
// while the service runs, as the preview test does. Where a refusal must send nothing, received()
// is expected to be empty or is counted before and after. Expected JSON is written out as text so
// that member order is checked too.
class LibraryCommands : public LibraryFixture {
 protected:
  // Hides the fixture's three-argument `call`, so the body has to qualify the name to reach it.
  // With `args` left out the command gets an empty object, which is how the commands without
  // arguments are called here.
  command_binding::Reply call(std::string_view command,
                              const ordered_json& args = ordered_json::object()) {
    return LibraryFixture::call(commands::bindings(), command, args);
  }
};

// Builds the whole refusal text, so tests compare the complete message and not a fragment. For
// `projectId`, `upload_resource_file` and "expected a string" it gives "invalid args `projectId`
// for command `upload_resource_file`: expected a string".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// A digest of accepted form: 64 lower-case hex digits. The refusal tests derive their bad digests
// from it by changing one character or the length. The parentheses matter, since braces would make
// a string of the two characters 64 and 'a'.
const std::string kDigest(64, 'a');

// The `upload` argument alone picks the route: missing or null means the plain one, and the other
// values tried here mean `?chunked=1`. The four outer members keep a fixed order, with null for an
// omitted `projectId` or `mimeType`, while the members inside `upload` are sent sorted.
TEST_F(LibraryCommands, AnUploadGoesWholeOrAsOneChunkedStep) {
  routes(
      json::array({route("POST", "/resources/files", 200, {{"z", 1}, {"a", {{"d", 1}, {"c", 2}}}}),
                   route("POST", "/resources/files?chunked=1", 200, "step taken")}));
  start();
  struct Case {
    ordered_json args;
    std::string path;
    std::string body;
  };
  const ordered_json base = {{"fileName", "a.txt"}, {"contentsBase64", "aGk="}};
  // Works on a copy of `base`, so a case never sees the `upload` of the case before it.
  const auto with = [&](const char* key, ordered_json value) {
    ordered_json args = base;
    args[key] = std::move(value);
    return args;
  };
  // The body without its closing brace, so that a case can end it with "}" or go on with an
  // `upload` member first.
  const std::string four = R"({"projectId":null,"fileName":"a.txt","mimeType":null,)"
                           R"("contentsBase64":"aGk=")";
  // Presence is what counts, not truthiness: null takes the plain route, but `{}`, 0 and false are
  // forwarded on the chunked one exactly as given. An empty `contentsBase64` is valid and stays an
  // empty string.
  const Case cases[] = {
      {base, "/resources/files", four + "}"},
      {with("upload", nullptr), "/resources/files", four + "}"},
      {{{"projectId", "p1"}, {"fileName", "b"}, {"mimeType", "text/plain"}, {"contentsBase64", ""}},
       "/resources/files",
       R"({"projectId":"p1","fileName":"b","mimeType":"text/plain","contentsBase64":""})"},
      {with("upload", {{"uploadId", "u1"}, {"action", "append"}, {"offset", 8388608}}),
       "/resources/files?chunked=1",
       four + R"(,"upload":{"action":"append","offset":8388608,"uploadId":"u1"}})"},
      {with("upload", ordered_json::object()), "/resources/files?chunked=1",
       four + R"(,"upload":{}})"},
      {with("upload", 0), "/resources/files?chunked=1", four + R"(,"upload":0})"},
      {with("upload", false), "/resources/files?chunked=1", four + R"(,"upload":false})"},
  };
  // The reply is checked along with the record because a refused call would leave the previous
  // case's request as the last one.
  for (const auto& c : cases) {
    const auto reply = call("upload_resource_file", c.args);
    EXPECT_TRUE(reply.has_value()) << error_text(reply);
    EXPECT_EQ(last_request(), "POST " + c.path) << c.args.dump();
    EXPECT_EQ(last_body(), c.body) << c.args.dump();
  }
  // The reply is passed on with each object's members sorted.
  EXPECT_EQ(result_text(call("upload_resource_file", base)), R"({"a":{"c":2,"d":1},"z":1})");
  // The reply need not be an object. A bare JSON string comes back as a JSON string, hence the
  // quotes in the expected text.
  EXPECT_EQ(result_text(call("upload_resource_file", with("upload", "x"))), R"("step taken")");
}

// `projectId` and `mimeType` may be left out, but once given they must be strings; a number is not
// converted. A missing required key is named twice, as the key at fault and again in the reason.
TEST_F(LibraryCommands, UploadArgumentsOfTheWrongTypeSendNothing) {
  start();
  const auto command = "upload_resource_file";
  EXPECT_EQ(
      error_text(call(command, {{"fileName", "a"}, {"contentsBase64", ""}, {"projectId", 5}})),
      invalid_args("projectId", command, "expected a string"));
  EXPECT_EQ(error_text(call(command, {{"fileName", "a"}, {"contentsBase64", ""}, {"mimeType", 1}})),
            invalid_args("mimeType", command, "expected a string"));
  EXPECT_EQ(error_text(call(command, {{"fileName", "a"}})),
            invalid_args("contentsBase64", command, "missing required key `contentsBase64`"));
  // Nothing has been recorded since start(), so all three refusals came before any request.
  EXPECT_TRUE(received().empty());
}

// The id is percent-encoded so that it stays one path segment: `a/b?c` becomes `a%2Fb%3Fc`, while
// the characters of `Ab-9_z` pass unchanged. An empty id has no segment to offer, and "." and ".."
// are path steps that encoding cannot turn into plain names, so these are refused.
TEST_F(LibraryCommands, AResourceIdIsOneEncodedSegmentAndOneThatCannotBeIsRefused) {
  routes(json::array(
      {route("POST", "/resources/files/a%2Fb%3Fc/open", 200,
             {{"opened", false}, {"resourceId", "other"}, {"fileName", "f"}}),
       route("POST", "/resources/files/Ab-9_z/reveal", 200,
             {{"revealed", true}, {"resourceId", "Ab-9_z"}, {"fileName", "f"}, {"extra", {1}}})}));
  start();
  // Another id or `opened` false is still an answer.
  EXPECT_EQ(result_text(call("open_resource_file", {{"resourceId", "a/b?c"}})),
            R"({"opened":false,"resourceId":"other","fileName":"f"})");
  // Members the record does not know, here `extra`, are dropped from what the page gets.
  EXPECT_EQ(result_text(call("reveal_resource_file", {{"resourceId", "Ab-9_z"}})),
            R"({"revealed":true,"resourceId":"Ab-9_z","fileName":"f"})");
  EXPECT_EQ(received().size(), 2u);

  // Each command that takes a `resourceId` in this list has to apply the same check, so a command
  // that skips it fails here by name. The number 7 gets a different reason from the bad strings,
  // because the type is checked before the content.
  for (const char* command :
       {"delete_resource_file", "open_resource_file", "reveal_resource_file",
        "reveal_published_resource_file", "retry_resource_publication", "process_resource_file",
        "retry_resource_processing", "get_resource_file_preview"}) {
    for (const char* id : {"", ".", ".."}) {
      EXPECT_EQ(
          error_text(call(command, {{"resourceId", id}})),
          invalid_args("resourceId", command, "expected an id that is not empty, \".\" or \"..\""))
          << command << " " << id;
    }
    EXPECT_EQ(error_text(call(command, {{"resourceId", 7}})),
              invalid_args("resourceId", command, "expected a string"));
  }
  // Still the two requests from the top of the test: 8 commands with 4 bad ids each make 32
  // refused calls and add none.
  EXPECT_EQ(received().size(), 2u);
}

// A successful status is not enough: the body must be one complete record, with no member missing
// or repeated and nothing after its end. On a failure status the service's `message` is used if it
// has visible text, otherwise the status line.
TEST_F(LibraryCommands, ReplyRecordsAreCheckedAndFailuresKeepTheirTexts) {
  // A `json` object keeps its members sorted, so the order expected for `r1` below, with
  // `resourceId` first, comes from the command and not from the reply.
  const json deleted = {{"resourceId", "r1"},
                        {"deleted", true},
                        {"fileDeleted", true},
                        {"tombstoned", false},
                        {"message", "Removed."}};
  json incomplete = deleted;
  incomplete.erase("tombstoned");
  // `raw` gives the body as literal text. The replies for `r5` and `r6` need it, because a `json`
  // value can hold neither a repeated key nor a second value after its end.
  routes(json::array({
      route("DELETE", "/resources/files/r1", 200, deleted),
      route("DELETE", "/resources/files/r2", 200, incomplete),
      route("DELETE", "/resources/files/r3", 500, {{"message", "   "}}),
      route("DELETE", "/resources/files/r4", 409, {{"error", "busy"}, {"message", "  In use  "}}),
      {{"method", "DELETE"},
       {"path", "/resources/files/r5"},
       {"status", 200},
       {"raw", R"({"resourceId":"r5","resourceId":"r5","deleted":true,"fileDeleted":true,)"
               R"("tombstoned":false,"message":"m"})"}},
      {{"method", "DELETE"},
       {"path", "/resources/files/r6"},
       {"status", 200},
       {"raw", deleted.dump() + " {}"}},
  }));
  start();
  EXPECT_EQ(result_text(call("delete_resource_file", {{"resourceId", "r1"}})),
            R"({"resourceId":"r1","deleted":true,"fileDeleted":true,"tombstoned":false,)"
            R"("message":"Removed."})");
  EXPECT_EQ(last_request(), "DELETE /resources/files/r1");
  // The delete carries no body at all, unlike the publication retry, which sends "{}".
  EXPECT_EQ(last_body(), "");
  EXPECT_EQ(error_text(call("delete_resource_file", {{"resourceId", "r2"}})), kUnreadable);
  // Three spaces count as no message, so the text falls back to the status code and its phrase.
  EXPECT_EQ(error_text(call("delete_resource_file", {{"resourceId", "r3"}})),
            "sidecar request returned 500 Internal Server Error");
  // Spaces decide only whether a message is blank; one that is used keeps them at both ends. The
  // `error` member plays no part in the text.
  EXPECT_EQ(error_text(call("delete_resource_file", {{"resourceId", "r4"}})), "  In use  ");
  EXPECT_EQ(error_text(call("delete_resource_file", {{"resourceId", "r5"}})), kUnreadable);
  EXPECT_EQ(error_text(call("delete_resource_file", {{"resourceId", "r6"}})), kUnreadable);
}

// The missing connection is reported as an ordinary error reply. The second call has a well-formed
// id, so its refusal comes from the connection and not from the argument check.
TEST_F(LibraryCommands, WithoutAConnectionNothingIsSent) {
  start(/*with_sidecar=*/false);
  EXPECT_EQ(error_text(call("get_resource_processing_status")), "Sidecar connection is not ready.");
  EXPECT_EQ(error_text(call("delete_resource_file", {{"resourceId", "r1"}})),
            "Sidecar connection is not ready.");
}

// Retrying succeeds as a call even when the record that comes back says the publication failed
// again; the page learns that from the record. Revealing a published file needs `relativePath` in
// the reply, and `r2` shows that a reply without it is unreadable.
TEST_F(LibraryCommands, PublicationRevealAndRetry) {
  ordered_json failed = file_record();
  failed["publication"] = {
      {"status", "failed"}, {"failureReason", "disk full"}, {"retryable", true}};
  routes(json::array({
      route("POST", "/resources/files/r%2F1/publication/retry", 200, failed),
      route(
          "POST", "/resources/files/r1/publication/reveal", 200,
          {{"revealed", false}, {"resourceId", "r1"}, {"fileName", "f"}, {"relativePath", "d/f"}}),
      route("POST", "/resources/files/r2/publication/reveal", 200,
            {{"revealed", true}, {"resourceId", "r2"}, {"fileName", "f"}}),
  }));
  start();
  const auto retried = call("retry_resource_publication", {{"resourceId", "r/1"}});
  // Fatal on failure, because the lines below dereference the reply.
  ASSERT_TRUE(retried.has_value()) << error_text(retried);
  EXPECT_EQ(last_body(), "{}");
  // `relativePath` and `publishedAt` were not in the scripted record. They are filled in as null,
  // so the page finds the same five members each time.
  EXPECT_EQ((*retried)["publication"].dump(),
            R"({"status":"failed","relativePath":null,"failureReason":"disk full",)"
            R"("publishedAt":null,"retryable":true})");
  EXPECT_EQ(result_text(call("reveal_published_resource_file", {{"resourceId", "r1"}})),
            R"({"revealed":false,"resourceId":"r1","fileName":"f","relativePath":"d/f"})");
  EXPECT_EQ(error_text(call("reveal_published_resource_file", {{"resourceId", "r2"}})),
            kUnreadable);
}

// Covers reading the status, reading and saving the preferred provider, and starting or retrying a
// run. The file record is expected as the same text, `kWrittenFileRecord`, from the status list
// and from both run commands.
TEST_F(LibraryCommands, ProcessingStatusPreferencesAndRuns) {
  routes(json::array({
      route("GET", "/resources/status", 200, processing_status()),
      route("GET", "/resources/preferences", 200, {{"defaultProvider", "codex_cli"}}),
      route("PUT", "/resources/preferences", 200,
            {{"defaultProvider", "claude_code_cli"}, {"updatedAt", "t"}}),
      route("POST", "/resources/files/r1/process", 200, file_record()),
      route("POST", "/resources/files/r1/retry", 200, file_record()),
  }));
  start();
  const auto status = call("get_resource_processing_status");
  ASSERT_TRUE(status.has_value()) << error_text(status);
  EXPECT_EQ((*status)["resources"][0].dump(), kWrittenFileRecord);
  // The scripted reply has no `updatedAt`; it is optional and becomes null.
  EXPECT_EQ(result_text(call("get_resource_processor_preferences")),
            R"({"defaultProvider":"codex_cli","updatedAt":null})");

  // The saved value comes back, not the one sent.
  EXPECT_EQ(
      result_text(call("save_resource_processor_preferences", {{"defaultProvider", "automatic"}})),
      R"({"defaultProvider":"claude_code_cli","updatedAt":"t"})");
  EXPECT_EQ(last_request(), "PUT /resources/preferences");
  EXPECT_EQ(last_body(), R"({"defaultProvider":"automatic"})");

  // A provider can be written in two ways, as a string or as an object with the variant's name as
  // its one key and null as its value; both are sent as the plain string. Missing and null also
  // match, and the body then says `"provider":null` and does not leave the member out.
  const std::pair<ordered_json, std::string> runs[] = {
      {{{"resourceId", "r1"}}, R"({"provider":null})"},
      {{{"resourceId", "r1"}, {"provider", nullptr}}, R"({"provider":null})"},
      {{{"resourceId", "r1"}, {"provider", "codex_cli"}}, R"({"provider":"codex_cli"})"},
      {{{"resourceId", "r1"}, {"provider", {{"claude_code_cli", nullptr}}}},
       R"({"provider":"claude_code_cli"})"},
  };
  for (const auto& [args, body] : runs) {
    for (const char* command : {"process_resource_file", "retry_resource_processing"}) {
      const auto reply = call(command, args);
      EXPECT_EQ(result_text(reply), kWrittenFileRecord) << command;
      EXPECT_EQ(last_body(), body) << command;
    }
  }
  // The retry is second in the inner loop, so it is the last request of the last pass. The two
  // commands share their body and differ in the end of the path, `/process` or `/retry`.
  EXPECT_EQ(last_request(), "POST /resources/files/r1/retry");

  const auto sent = received().size();
  // `automatic` can be saved as a preference but cannot start a run, so the two commands accept
  // different sets and list them in their messages.
  EXPECT_EQ(
      error_text(call("process_resource_file", {{"resourceId", "r1"}, {"provider", "automatic"}})),
      invalid_args("provider", "process_resource_file",
                   "unknown variant `automatic`, expected one of `codex_cli`, "
                   "`claude_code_cli`"));
  EXPECT_EQ(error_text(call("save_resource_processor_preferences", {{"defaultProvider", "any"}})),
            invalid_args("defaultProvider", "save_resource_processor_preferences",
                         "unknown variant `any`, expected one of `automatic`, `codex_cli`, "
                         "`claude_code_cli`"));
  EXPECT_EQ(received().size(), sent);
}

// In turn: the query built from the optional arguments, limits that are refused, a reply announced
// as far too large, and one that is large but accepted. No routes are scripted for the first part,
// since only the requests made are looked at.
TEST_F(LibraryCommands, ThePreviewQueryAndLargeReplies) {
  start();
  struct Case {
    ordered_json args;
    std::string path;
  };
  // `byteLimit` comes before `encoding` in the query even when the arguments are the other way
  // round. A limit of 0 is sent, while null is left out like a missing argument. The value `a &=`
  // becomes `a%20%26%3D`, so it cannot end the parameter or start another.
  const Case cases[] = {
      {{{"resourceId", "r1"}}, "/resources/files/r1/preview"},
      {{{"resourceId", "r1"}, {"encoding", "utf8"}}, "/resources/files/r1/preview?encoding=utf8"},
      {{{"resourceId", "r1"}, {"byteLimit", 0}}, "/resources/files/r1/preview?byteLimit=0"},
      {{{"resourceId", "r1"}, {"encoding", "a &="}, {"byteLimit", 4096}},
       "/resources/files/r1/preview?byteLimit=4096&encoding=a%20%26%3D"},
      {{{"resourceId", "r1"}, {"encoding", nullptr}, {"byteLimit", nullptr}},
       "/resources/files/r1/preview"},
  };
  for (const auto& c : cases) {
    (void)call("get_resource_file_preview", c.args);
    EXPECT_EQ(last_request(), "GET " + c.path);
  }
  const auto sent = received().size();
  // A negative number, a fraction and digits in a string are all refused with one reason; none is
  // rounded or parsed into a limit.
  for (const ordered_json& limit : {ordered_json(-1), ordered_json(2.5), ordered_json("5")}) {
    EXPECT_EQ(
        error_text(call("get_resource_file_preview", {{"resourceId", "r1"}, {"byteLimit", limit}})),
        invalid_args("byteLimit", "get_resource_file_preview",
                     "expected an unsigned 64-bit integer"));
  }
  EXPECT_EQ(received().size(), sent);

  // A complete, valid preview, used for both replies below. The refusal of `huge` therefore cannot
  // be blamed on a missing member.
  ordered_json preview = {{"resource", file_record()},
                          {"content", ""},
                          {"encoding", "base64"},
                          {"truncated", false},
                          {"byteLimit", 0},
                          {"readBytes", 0},
                          {"redaction",
                           {{"applied", false},
                            {"secrets", 0},
                            {"localPaths", 0},
                            {"forvaleSettings", 0},
                            {"droppedPartialTail", false}}}};
  // A reply that only claims a terabyte is refused at its headers, long before any deadline.
  json announced = route("GET", "/resources/files/huge/preview", 200, preview);
  // 2 to the power 40, or 1,099,511,627,776 bytes. The cast comes before the shift because
  // shifting a 32-bit `int` that far is undefined.
  announced["contentLength"] = std::uint64_t{1} << 40;
  routes(json::array({announced}));
  // The error text is the same as for other unreadable replies, so the elapsed time is what shows
  // that the command did not wait for the announced bytes. A steady clock is not moved by changes
  // to the system time.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(call("get_resource_file_preview", {{"resourceId", "huge"}})), kUnreadable);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);

  // Past the loopback client's usual cap of 16 MiB: the page asks for whole images this way.
  const std::size_t size = 17u << 20;
  preview["content"] = std::string(size, 'Q');
  routes(json::array({route("GET", "/resources/files/big/preview", 200, preview)}));
  const auto whole = call("get_resource_file_preview", {{"resourceId", "big"}});
  ASSERT_TRUE(whole.has_value()) << error_text(whole);
  // Compares the length through a reference, which avoids copying the text and keeps 17 MiB out of
  // a failure message.
  EXPECT_EQ((*whole)["content"].get_ref<const std::string&>().size(), size);
}

// A file is named either by `projectId` and `resourceId` or by `threadId` and `attachmentId`, each
// pair with a `sha256`. The path stays the same and the names travel in the body. All checks share
// one refusal text, so the cases are told apart by the arguments printed with a failure.
TEST_F(LibraryCommands, ThumbnailsNameOneFileByCheckedIdsInTheBodyOnly) {
  routes(json::array({route("POST", "/resources/thumbnail", 200,
                            {{"reason", "runtime_unavailable"}, {"status", "unavailable"}})}));
  start();
  const auto command = "get_resource_thumbnail";
  // A null `threadId` counts as missing, so it neither mixes the two pairs nor appears in the
  // body.
  EXPECT_EQ(
      result_text(call(
          command,
          {{"resourceId", "r1"}, {"projectId", "p1"}, {"sha256", kDigest}, {"threadId", nullptr}})),
      R"({"status":"unavailable","reason":"runtime_unavailable"})");
  EXPECT_EQ(last_body(), R"({"projectId":"p1","resourceId":"r1","sha256":")" + kDigest + R"("})");
  EXPECT_TRUE(call(command, {{"threadId", "t1"}, {"attachmentId", "a1"}, {"sha256", kDigest}}));
  // Members that do not apply are left out and not sent as null, and the body is sorted whatever
  // order the arguments had.
  EXPECT_EQ(last_body(), R"({"attachmentId":"a1","sha256":")" + kDigest + R"(","threadId":"t1"})");
  EXPECT_EQ(last_request(), "POST /resources/thumbnail");

  const auto sent = received().size();
  const std::string upper = "A" + kDigest.substr(1);
  // In order: digests with an upper-case digit, one character short and one too long; then pairs
  // that are mixed or incomplete; then ids that are too long, empty, or hold a dot or a non-ASCII
  // letter. Each entry is otherwise well formed, so one rule is tested at a time.
  const ordered_json refused[] = {
      {{"projectId", "p1"}, {"resourceId", "r1"}, {"sha256", upper}},
      {{"projectId", "p1"}, {"resourceId", "r1"}, {"sha256", kDigest.substr(1)}},
      {{"projectId", "p1"}, {"resourceId", "r1"}, {"sha256", kDigest + "a"}},
      {{"projectId", "p1"}, {"resourceId", "r1"}, {"threadId", "t1"}, {"sha256", kDigest}},
      {{"projectId", "p1"}, {"sha256", kDigest}},
      {{"resourceId", "r1"}, {"sha256", kDigest}},
      {{"threadId", "t1"}, {"sha256", kDigest}},
      {{"resourceId", "r1"}, {"threadId", "t1"}, {"attachmentId", "a1"}, {"sha256", kDigest}},
      {{"projectId", std::string(201, 'p')}, {"resourceId", "r1"}, {"sha256", kDigest}},
      {{"projectId", ""}, {"resourceId", "r1"}, {"sha256", kDigest}},
      {{"projectId", "p1"}, {"resourceId", "r.1"}, {"sha256", kDigest}},
      {{"threadId", "t1"}, {"attachmentId", "caf\xC3\xA9"}, {"sha256", kDigest}},
  };
  for (const auto& args : refused)
    EXPECT_EQ(error_text(call(command, args)), "Choose a valid resource.") << args.dump();
  // 200 characters is the longest id accepted, one less than the refused 201.
  EXPECT_TRUE(call(
      command, {{"projectId", std::string(200, 'p')}, {"resourceId", "r1"}, {"sha256", kDigest}}));
  // Only the 200-character call was sent; the twelve refusals added nothing.
  EXPECT_EQ(received().size(), sent + 1);
}

// Converting puts the resource id in the path and the request id in the body, while cancelling
// puts the request id in the path and sends "{}". The answer is not held to a record: an object or
// a bare string is passed on, but an empty body is still unreadable.
TEST_F(LibraryCommands, OfficePreviewsCarryTheirRequestIdAndAnyAnswer) {
  // Hex digits in groups of 8, 4, 4, 4 and 12. Upper case is accepted here and kept as written,
  // whereas a digest must be lower case.
  const std::string request_id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  routes(json::array({
      route("POST", "/resources/r1/office-preview", 200,
            {{"pdfBase64", ""}, {"availability", "timeout"}}),
      route("POST", "/resources/office-previews/" + request_id + "/cancel", 200, "cancel noted"),
      {{"method", "POST"}, {"path", "/resources/r2/office-preview"}, {"status", 200}, {"raw", ""}},
  }));
  start();
  const auto convert = "convert_resource_office_preview";
  EXPECT_EQ(result_text(call(convert, {{"resourceId", "r1"}, {"requestId", request_id}})),
            R"({"availability":"timeout","pdfBase64":""})");
  // A missing `expectedSha256` is sent as null, unlike the thumbnail body, which leaves absent
  // members out.
  EXPECT_EQ(last_body(), R"({"expectedSha256":null,"requestId":")" + request_id + R"("})");
  EXPECT_TRUE(call(convert,
                   {{"requestId", request_id}, {"expectedSha256", kDigest}, {"resourceId", "r1"}}));
  EXPECT_EQ(last_body(),
            R"({"expectedSha256":")" + kDigest + R"(","requestId":")" + request_id + R"("})");
  EXPECT_EQ(error_text(call(convert, {{"resourceId", "r2"}, {"requestId", request_id}})),
            kUnreadable);
  EXPECT_EQ(result_text(call("cancel_resource_office_preview", {{"requestId", request_id}})),
            R"("cancel noted")");
  EXPECT_EQ(last_body(), "{}");

  const auto sent = received().size();
  // `r/1` is refused here, although the publication retry accepts and encodes such an id. The
  // request id fails when one character short, one too long, or holding the non-hex `g`. An empty
  // `expectedSha256` is not taken as missing; only leaving it out means no digest.
  const ordered_json refused[] = {
      {{"resourceId", "r/1"}, {"requestId", request_id}},
      {{"resourceId", "r1"}, {"requestId", request_id.substr(1)}},
      {{"resourceId", "r1"}, {"requestId", request_id + "0"}},
      {{"resourceId", "r1"}, {"requestId", "g" + request_id.substr(1)}},
      {{"resourceId", "r1"}, {"requestId", request_id}, {"expectedSha256", ""}},
      {{"resourceId", "r1"},
       {"requestId", request_id},
       {"expectedSha256", "A" + kDigest.substr(1)}},
  };
  for (const auto& args : refused)
    EXPECT_EQ(error_text(call(convert, args)), "Choose a valid resource.") << args.dump();
  EXPECT_EQ(error_text(call("cancel_resource_office_preview", {{"requestId", "x"}})),
            "Choose a valid resource.");
  // Six refused conversions and one refused cancel sent nothing.
  EXPECT_EQ(received().size(), sent);
}

}  // namespace
}  // namespace caldermoss::resources::testing

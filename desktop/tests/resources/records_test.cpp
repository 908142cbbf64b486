// The file library's records as they come from the agent service: what reads, what makes a reply
// unreadable, and what the page receives, member for member.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json/strict_json.hpp"
#include "resource_json.hpp"
#include "resources/contracts/contracts.hpp"
#include "resources/contracts/library.hpp"
#include "resources/contracts/processing.hpp"
#include "resources/office_preview/office_preview.hpp"
#include "resources/preview_contract/preview_contract.hpp"
#include "resources/thumbnail/thumbnail.hpp"

namespace caldermoss::resources {
namespace {

using nlohmann::ordered_json;

// Checks the readers and writers of the file library's replies by sending JSON text through both
// and comparing what comes out. read_back is the common path: parse, read into a record, write,
// and parse again with member order kept. Most tests are tables of small changes to a readable
// fixture, each row saying whether the reply is still readable or which text the page gets for one
// member. The last tests leave that path and check the preview query string and the forms of
// identifiers directly.
constexpr const char* kRaw = "\"@raw@\"";

// `value` with its "@raw@" marker replaced by `raw`, for number forms a JSON library would
// rewrite (4.0, 4e0, -0).
std::string text_of(const ordered_json& value, const std::string& raw) {
  std::string text = value.dump();
  // The marker includes its quotes, so they go too and a bare number is left: "index":"@raw@" with
  // 4e0 becomes "index":4e0. Only the first marker is replaced, and text without one is returned
  // unchanged.
  if (const auto at = text.find(kRaw); at != std::string::npos)
    text.replace(at, std::string(kRaw).size(), raw);
  return text;
}

// What the page receives for `text` read by `read`, or nothing when the reply is unreadable.
template <class Read>
std::optional<ordered_json> read_back(const std::string& text, Read read) {
  auto value = json::parse(text);
  if (!value)
    return std::nullopt;
  auto record = read(*value, {});
  if (!record)
    return std::nullopt;
  // A record that reads but cannot be written fails the test here instead of giving nullopt, so a
  // row expecting an unreadable reply cannot pass because of the writer.
  auto written = json::write(to_json(*record));
  EXPECT_TRUE(written.has_value());
  // ordered_json keeps the members as they were written, which lets the callers' dump comparisons
  // check order too.
  return ordered_json::parse(*written);
}

std::optional<ordered_json> file_read_back(const std::function<void(ordered_json&)>& change,
                                           const std::string& raw = {}) {
  // A fresh fixture for each call, so a change made by one row cannot reach the next.
  ordered_json record = testing::file_record();
  change(record);
  return read_back(text_of(record, raw), contracts::read_file_record);
}

ordered_json image(ordered_json part) {
  ordered_json provenance = {{"provider", "openai"},
                             {"model", "gpt-image"},
                             {"width", 640},
                             {"height", 480},
                             {"reviewStatus", "unreviewed"}};
  // A null argument means no part member at all. A test that wants a part that is present but null
  // has to set it on the result.
  if (!part.is_null())
    provenance["part"] = std::move(part);
  return provenance;
}

std::string astral(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += "\xF0\x9F\x98\x80";  // one code point past the first plane: two UTF-16 units
  return out;
}

std::string accented(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += "\xC3\xA9";
  return out;
}

TEST(FileRecord, TheRequiredMembersAloneAreWrittenWithEveryOtherMemberInItsPlace) {
  const auto written = read_back(testing::file_record().dump(), contracts::read_file_record);
  ASSERT_TRUE(written);
  // This also shows that the unchanged fixture is readable, which the tables below rely on: when a
  // row is refused, its change is the cause.
  EXPECT_EQ(written->dump(), testing::kWrittenFileRecord);
}

TEST(FileRecord, RepliesThatBreakTheRecordAreUnreadable) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
    // Replaces the "@raw@" marker when the change puts one in; rows without a marker leave it
    // empty.
    std::string raw = {};
  };
  const Case cases[] = {
      {"processingMode null", [](auto& j) { j["processingMode"] = nullptr; }},
      {"metadataIssues null", [](auto& j) { j["metadataIssues"] = nullptr; }},
      {"byteSize above 32 bits", [](auto& j) { j["byteSize"] = 4294967296u; }},
      {"byteSize negative", [](auto& j) { j["byteSize"] = -1; }},
      {"byteSize with a fraction", [](auto& j) { j["byteSize"] = 12.5; }},
      {"byteSize as text", [](auto& j) { j["byteSize"] = "12"; }},
      {"fileState in capitals", [](auto& j) { j["fileState"] = "Available"; }},
      {"no fileId", [](auto& j) { j.erase("fileId"); }},
      {"retryable null", [](auto& j) { j["retryable"] = nullptr; }},
      {"origin without attachmentId",
       [](auto& j) {
         j["conversationFile"] = {{"threadId", "t"}};
       }},
      {"summary without tags",
       [](auto& j) {
         // An empty count does not excuse the list: tags must be there even when tagCount is 0,
         // and the next row shows that the count is needed as well.
         j["metadataSummary"] = {{"tagCount", 0}};
       }},
      {"summary without tagCount",
       [](auto& j) {
         j["metadataSummary"] = {{"tags", ordered_json::array()}};
       }},
      {"summary with null tags",
       [](auto& j) {
         j["metadataSummary"] = {{"tags", nullptr}, {"tagCount", 0}};
       }},
      {"summary with null keyEntities",
       [](auto& j) { j["metadataSummary"]["keyEntities"] = nullptr; }},
      {"issue code outside the two",
       [](auto& j) {
         j["metadataIssues"] = {{{"code", "other"}, {"field", "generatedImage"}, {"message", "m"}}};
       }},
      {"issue without message",
       [](auto& j) {
         j["metadataIssues"] = {
             {{"code", "invalid_generated_image_provenance"}, {"field", "generatedImage"}}};
       }},
      {"Gemini provenance without auditRunId",
       [](auto& j) {
         j["geminiProvenance"] = {{"model", "g"}, {"analysisCompletedAt", "t"}};
       }},
      {"publication status in capitals",
       [](auto& j) {
         j["publication"] = {{"status", "Published"}, {"retryable", false}};
       }},
      {"publication status outside the five",
       [](auto& j) {
         j["publication"] = {{"status", "copied"}, {"retryable", false}};
       }},
      {"publication retryable null",
       [](auto& j) {
         j["publication"] = {{"status", "failed"}, {"retryable", nullptr}};
       }},
      {"publication without retryable",
       [](auto& j) {
         j["publication"] = {{"status", "failed"}};
       }},
      {"generated image with an extra member, even a null one",
       [](auto& j) {
         j["generatedImage"] = image(nullptr);
         // Unknown members are refused in a generated image and in its part, whatever their value.
         // This is stricter than the file record, its origin, summary, issues and publication,
         // where the next test shows an extra member simply being left out.
         j["generatedImage"]["seed"] = nullptr;
       }},
      {"generated image width 640.0",
       [](auto& j) {
         j["generatedImage"] = image(nullptr);
         // The width must be written as an integer, so 640.0 is refused despite its whole value. A
         // part's index is looser: 4.0 is accepted there and written as 4.
         j["generatedImage"]["width"] = "@raw@";
       },
       "640.0"},
      {"part with an extra member",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"extra", 1}});
       }},
      {"part without role",
       [](auto& j) {
         j["generatedImage"] = image({{"index", 1}});
       }},
      {"part role in capitals",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "Layer"}});
       }},
      {"part null",
       [](auto& j) {
         j["generatedImage"] = image(nullptr);
         // A missing part is fine but a null one is not, unlike conversationFile, where null is
         // accepted and the page gets no member.
         j["generatedImage"]["part"] = nullptr;
       }},
      {"part index 14",
       [](auto& j) {
         // The index runs from 0 to 13, so this is the first value past the end; 13 itself is
         // accepted in the next test.
         j["generatedImage"] = image({{"role", "layer"}, {"index", 14}});
       }},
      {"part index -1",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"index", -1}});
       }},
      {"part index 2.5",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"index", 2.5}});
       }},
      {"part index as text",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"index", "3"}});
       }},
      {"part index null",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"index", nullptr}});
       }},
      {"group id of 81 characters",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"groupId", std::string(81, 'g')}});
       }},
      {"group id of 41 characters past the first plane",
       [](auto& j) {
         // 41 characters make 82 UTF-16 units, over the limit of 80. Counting code points would
         // let this id through, so the row pins the unit of the limit together with the
         // 40-character one that is accepted.
         j["generatedImage"] = image({{"role", "layer"}, {"groupId", astral(41)}});
       }},
      {"group id null",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"groupId", nullptr}});
       }},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(file_read_back(c.change, c.raw)) << c.what;
}

TEST(FileRecord, AcceptedFormsReachThePageAsTheyAreWritten) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
    const char* member;   // a JSON pointer into the written record
    // The text null and the empty string are different expectations: the first wants the member
    // present with a null value, the second wants it absent.
    std::string written;  // "" when the page gets no such member
    std::string raw = {};
  };
  const Case cases[] = {
      {"mimeType null", [](auto& j) { j["mimeType"] = nullptr; }, "/mimeType", "null"},
      {"byteSize at 32 bits", [](auto& j) { j["byteSize"] = 4294967295u; }, "/byteSize",
       "4294967295"},
      {"an extra member holding an object and an array",
       [](auto& j) {
         // The record tolerates members it does not know but does not pass them on, even when they
         // hold nested values.
         j["extra"] = {{"a", {1, 2}}};
       },
       "/extra", ""},
      {"conversationFile null", [](auto& j) { j["conversationFile"] = nullptr; },
       "/conversationFile", ""},
      {"an origin's own extra member",
       [](auto& j) {
         // The members come out in the writer's order, threadId first, not in the order of the
         // reply.
         j["conversationFile"] = {{"attachmentId", "a"}, {"threadId", "t"}, {"x", 1}};
       },
       "/conversationFile", R"({"threadId":"t","attachmentId":"a"})"},
      {"a summary with tags and a count only",
       [](auto& j) {
         // A missing keyEntities becomes an empty list while the other missing members become
         // null. tagCount is passed on as sent and not compared with the list: 3 stands beside a
         // single tag.
         j["metadataSummary"] = {{"tags", {"x"}}, {"tagCount", 3}, {"mood", "calm"}};
       },
       "/metadataSummary",
       R"({"description":null,"shortDescription":null,"category":null,"subcategory":null,)"
       R"("tags":["x"],"tagCount":3,"confidence":null,"language":null,"keyEntities":[],)"
       R"("processingNotes":null})"},
      {"an empty media summary", [](auto& j) { j["mediaSummary"] = ordered_json::object(); },
       "/mediaSummary", R"({"durationSeconds":null,"width":null,"height":null})"},
      {"a media width with a fraction",
       [](auto& j) {
         // Media sizes may have a fraction, in contrast to the integer width of a generated image.
         j["mediaSummary"] = {{"width", 640.5}, {"x", true}};
       },
       "/mediaSummary/width", "640.5"},
      {"an issue about generated media",
       [](auto& j) {
         j["metadataIssues"] = {{{"message", "m"},
                                 {"field", "generatedMedia"},
                                 {"code", "invalid_generated_image_provenance"},
                                 {"x", 1}}};
       },
       "/metadataIssues",
       R"([{"code":"invalid_generated_image_provenance","field":"generatedMedia","message":"m"}])"},
      {"a publication with its two required members",
       [](auto& j) {
         j["publication"] = {{"retryable", true}, {"status", "failed"}, {"x", 1}};
       },
       "/publication",
       R"({"status":"failed","relativePath":null,"failureReason":null,"publishedAt":null,)"
       R"("retryable":true})"},
      {"a generated image without a part", [](auto& j) { j["generatedImage"] = image(nullptr); },
       "/generatedImage",
       R"({"provider":"openai","model":"gpt-image","width":640,"height":480,)"
       R"("reviewStatus":"unreviewed"})"},
      {"a generated image of width 0",
       [](auto& j) {
         j["generatedImage"] = image(nullptr);
         // Zero is a valid width; there is no demand for a positive one.
         j["generatedImage"]["width"] = 0;
       },
       "/generatedImage/width", "0"},
      {"a part with role, index and group",
       [](auto& j) {
         j["generatedImage"] = image({{"groupId", "g-1"}, {"index", 7}, {"role", "image"}});
       },
       "/generatedImage/part", R"({"role":"image","index":7,"groupId":"g-1"})"},
      {"part index 13",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"index", 13}});
       },
       "/generatedImage/part/index", "13"},
      {"part index 4.0",
       [](auto& j) {
         // Any form of a whole number in range will do for the index, and the page gets it in
         // plain integer form: 4.0 and 4e0 both become 4, and -0 becomes 0 without its sign.
         j["generatedImage"] = image({{"role", "layer"}, {"index", "@raw@"}});
       },
       "/generatedImage/part/index", "4", "4.0"},
      {"part index 4e0",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"index", "@raw@"}});
       },
       "/generatedImage/part/index", "4", "4e0"},
      {"part index -0",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"index", "@raw@"}});
       },
       "/generatedImage/part/index", "0", "-0"},
      {"group id of 80 characters",
       [](auto& j) {
         j["generatedImage"] = image({{"role", "layer"}, {"groupId", std::string(80, 'g')}});
       },
       "/generatedImage/part/groupId", ordered_json(std::string(80, 'g')).dump()},
      {"group id of 40 characters past the first plane",
       [](auto& j) {
         // 40 characters of two UTF-16 units each reach the limit of 80 exactly.
         j["generatedImage"] = image({{"role", "layer"}, {"groupId", astral(40)}});
       },
       "/generatedImage/part/groupId", ordered_json(astral(40)).dump()},
      {"group id of 80 accented letters",
       [](auto& j) {
         // 80 letters of two bytes each are 160 bytes but 80 UTF-16 units, so a limit counted in
         // bytes would wrongly refuse this id.
         j["generatedImage"] = image({{"role", "layer"}, {"groupId", accented(80)}});
       },
       "/generatedImage/part/groupId", ordered_json(accented(80)).dump()},
      {"empty group id",
       [](auto& j) {
         // The group id has an upper limit but no lower one; an empty text is kept and not turned
         // into a missing member.
         j["generatedImage"] = image({{"role", "layer"}, {"groupId", ""}});
       },
       "/generatedImage/part/groupId", R"("")"},
  };
  for (const auto& c : cases) {
    const auto written = file_read_back(c.change, c.raw);
    // Must be an ASSERT, since the lines below dereference the result; it ends the whole table at
    // the first unreadable row.
    ASSERT_TRUE(written) << c.what;
    const ordered_json::json_pointer member(c.member);
    if (c.written.empty()) {
      EXPECT_FALSE(written->contains(member)) << c.what;
    } else {
      // Checked before at(), which throws when the pointer leads nowhere.
      ASSERT_TRUE(written->contains(member)) << c.what;
      EXPECT_EQ(written->at(member).dump(), c.written) << c.what;
    }
  }
}

TEST(ProcessingStatus, AStatusIsWrittenWholeWithItsOptionalMembersAsNull) {
  const auto written =
      read_back(testing::processing_status().dump(), contracts::read_processing_status);
  ASSERT_TRUE(written);
  // The file record inside resources has the same text as one read alone, so a change to its
  // members alters this expectation through the shared constant.
  EXPECT_EQ(written->dump(),
            std::string(R"({"status":"ready","preferredProvider":"automatic",)") +
                R"("resolvedProvider":"codex_cli","artifactAnalysis":{"schemaVersion":1,)"
                R"("provider":"gemini","modelId":"m","modelLabel":"M","maxFileBytes":100,)"
                R"("formats":[{"modality":"pdf","extensions":["pdf"],)"
                R"("acceptedMimeTypes":["application/pdf"],"providerMimeType":"application/pdf",)"
                R"("maxFileBytes":0}]},"artifactAnalysisReadiness":{"status":"valid",)"
                R"("configured":true,"modelId":"m","validatedAt":null,"lastError":null,)"
                R"("repairAction":null},"activeRunCount":0,"maxConcurrentRuns":null,)"
                R"("supportedFileFamilies":["text"],"providers":[{"provider":"claude_code_cli",)"
                R"("ready":true,"lastError":null}],"resources":[)" +
                testing::kWrittenFileRecord +
                R"(],"activity":[{"id":"a1","type":"processing.started","severity":"info",)"
                R"("message":"Started.","resourceId":null,"createdAt":"t",)"
                R"("metadata":{"a":2,"b":1}}],"lastError":null})");
}

TEST(ProcessingStatus, OneBadValueAnywhereMakesTheWholeStatusUnreadable) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
    bool readable;
  };
  const Case cases[] = {
      {"status outside its two", [](auto& j) { j["status"] = "busy"; }, false},
      {"readiness outside its six",
       [](auto& j) { j["artifactAnalysisReadiness"]["status"] = "ok"; }, false},
      {"resolved provider automatic", [](auto& j) { j["resolvedProvider"] = "automatic"; }, false},
      {"a provider entry automatic", [](auto& j) { j["providers"][0]["provider"] = "automatic"; },
       false},
      {"activeRunCount negative", [](auto& j) { j["activeRunCount"] = -1; }, false},
      {"activeRunCount with a fraction", [](auto& j) { j["activeRunCount"] = 1.5; }, false},
      {"activeRunCount above 32 bits", [](auto& j) { j["activeRunCount"] = 4294967296u; }, false},
      {"a format's maxFileBytes null",
       [](auto& j) { j["artifactAnalysis"]["formats"][0]["maxFileBytes"] = nullptr; }, false},
      {"an activity entry without metadata", [](auto& j) { j["activity"][0].erase("metadata"); },
       false},
      {"one unreadable file record",
       [](auto& j) {
         // An entry with nothing but a resourceId lacks required members such as fileId. The
         // status is refused as a whole; the bad entry is not skipped to save the others.
         j["resources"].push_back({{"resourceId", "r2"}});
       },
       false},
      {"empty lists",
       [](auto& j) {
         for (const char* list : {"providers", "resources", "activity", "supportedFileFamilies"})
           j[list] = ordered_json::array();
       },
       true},
      {"an unfamiliar severity and metadata of every kind",
       [](auto& j) {
         j["activity"][0]["severity"] = "loud";
         // The copy is made after severity is changed and before metadata is, so both entries are
         // loud but one ends up with null metadata and the other with an array.
         j["activity"].push_back(j["activity"][0]);
         j["activity"][0]["metadata"] = nullptr;
         j["activity"][1]["metadata"] = ordered_json::array({"x", 1});
       },
       true},
      {"maxConcurrentRuns null", [](auto& j) { j["maxConcurrentRuns"] = nullptr; }, true},
  };
  for (const auto& c : cases) {
    ordered_json status = testing::processing_status();
    c.change(status);
    const auto written = read_back(status.dump(), contracts::read_processing_status);
    // Compares instead of asserting true, so one loop serves the readable and the unreadable rows.
    EXPECT_EQ(written.has_value(), c.readable) << c.what;
    if (!written)
      continue;
    // No readable row gives this member a number, so null is right for each of them.
    EXPECT_EQ(written->at("maxConcurrentRuns"), nullptr) << c.what;
    // The loop below indexes both lists by the sent size, so a shorter written list has to stop
    // the test here. With empty lists the loop does not run.
    ASSERT_EQ(written->at("activity").size(), status.at("activity").size()) << c.what;
    for (std::size_t i = 0; i < status.at("activity").size(); ++i) {
      const auto& sent = status["activity"][i];
      const auto& got = written->at("activity")[i];
      EXPECT_EQ(got["severity"], sent["severity"]) << c.what;
      // The same value; only its objects' member order may differ.
      EXPECT_EQ(nlohmann::json(got["metadata"]), nlohmann::json(sent["metadata"])) << c.what;
    }
  }
}

TEST(FilePreview, IntegerWidthsAndTheRedactionReportAreRequired) {
  // byteLimit is 2^32 on purpose: it is wider than 32 bits, while the same number in readBytes is
  // refused below. The two extra members, one at the top and one inside redaction, are accepted
  // but not written.
  const ordered_json preview = {{"resource", testing::file_record()},
                                {"content", "hi"},
                                {"encoding", "latin1"},
                                {"truncated", false},
                                {"byteLimit", 4294967296u},
                                {"readBytes", 2},
                                {"redaction",
                                 {{"applied", false},
                                  {"secrets", 1},
                                  {"localPaths", 0},
                                  {"forvaleSettings", 0},
                                  {"droppedPartialTail", false},
                                  {"extra", 1}}},
                                {"extra", "x"}};
  const auto written = read_back(preview.dump(), preview_contract::read_file_preview);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->dump(),
            std::string(R"({"resource":)") + testing::kWrittenFileRecord +
                R"(,"content":"hi","encoding":"latin1","truncated":false,)"
                R"("byteLimit":4294967296,"readBytes":2,"redaction":{"applied":false,"secrets":1,)"
                R"("localPaths":0,"forvaleSettings":0,"droppedPartialTail":false}})");

  const std::function<void(ordered_json&)> refused[] = {
      [](auto& j) { j["readBytes"] = 4294967296u; },
      [](auto& j) { j.erase("redaction"); },
      [](auto& j) { j["redaction"].erase("droppedPartialTail"); },
      [](auto& j) { j["truncated"] = nullptr; },
  };
  for (const auto& change : refused) {
    // Each change works on its own copy of the readable preview, so the refusals stay independent
    // of one another.
    ordered_json broken = preview;
    change(broken);
    EXPECT_FALSE(read_back(broken.dump(), preview_contract::read_file_preview)) << broken.dump();
  }
}

TEST(PreviewQuery, GivenPartsInAFixedOrderEachValueEncoded) {
  using preview_contract::preview_query;
  // With nothing to send there is no question mark either.
  EXPECT_EQ(preview_query(std::nullopt, std::nullopt), "");
  EXPECT_EQ(preview_query(std::nullopt, "utf8"), "?encoding=utf8");
  // Zero counts as given; only nullopt leaves the part out.
  EXPECT_EQ(preview_query(0, std::nullopt), "?byteLimit=0");
  // Left as they are, the & and = inside the value would be read as separators of the query, so
  // they become %26 and %3D, and the space becomes %20.
  EXPECT_EQ(preview_query(4096, "a &="), "?byteLimit=4096&encoding=a%20%26%3D");
  // Further parts follow the two fixed ones and keep their own =, so the caller hands them over as
  // complete name and value pairs.
  EXPECT_EQ(preview_query(1, "base64", {"variant=thumbnail"}),
            "?byteLimit=1&encoding=base64&variant=thumbnail");
}

TEST(Thumbnail, TheStatusChoosesTheMembersWhereverItStands) {
  struct Case {
    const char* reply;
    const char* written;  // nullptr: unreadable
  };
  // The first reply puts reason before status, so the reader cannot rely on having seen the status
  // first. A ready reply ignores even a reason it carries, such as stale, whereas an unavailable
  // one needs a known reason. Empty image content is accepted, missing content is not.
  const Case cases[] = {
      {R"({"reason":"runtime_unavailable","status":"unavailable"})",
       R"({"status":"unavailable","reason":"runtime_unavailable"})"},
      {R"({"status":"ready","height":2,"width":4096,"contentBase64":"","reason":"stale","x":1})",
       R"({"status":"ready","contentBase64":"","width":4096,"height":2})"},
      {R"({"status":"Ready","contentBase64":"","width":1,"height":1})", nullptr},
      {R"({"status":"unavailable","reason":"gone"})", nullptr},
      {R"({"status":"unavailable","reason":null})", nullptr},
      {R"({"status":"ready","contentBase64":"","width":-1,"height":1})", nullptr},
      {R"({"status":"ready","contentBase64":"","width":2.5,"height":1})", nullptr},
      {R"({"status":"ready","width":1,"height":1})", nullptr},
      {R"({"contentBase64":"","width":1,"height":1})", nullptr},
  };
  for (const auto& c : cases) {
    const auto written = read_back(c.reply, thumbnail::read_thumbnail);
    // In the other branch an unreadable reply is turned into a JSON null, so the comparison fails
    // with readable text instead of dereferencing an empty optional.
    if (c.written == nullptr)
      EXPECT_FALSE(written) << c.reply;
    else
      EXPECT_EQ(written.value_or(nullptr).dump(), c.written) << c.reply;
  }
}

TEST(LibraryReplies, EveryMemberIsRequiredAndNoneMayBeNull) {
  // The members arrive in another order with an unknown x among them; the page gets the fixed
  // order without x.
  const auto deleted =
      read_back(R"({"message":"Gone.","tombstoned":true,"fileDeleted":false,"deleted":true,)"
                R"("resourceId":"r","x":[1]})",
                contracts::read_delete_result);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->dump(),
            R"({"resourceId":"r","deleted":true,"fileDeleted":false,"tombstoned":true,)"
            R"("message":"Gone."})");
  // tombstoned is missing here, and in the next reply deleted is null: neither is filled in with
  // false.
  EXPECT_FALSE(read_back(R"({"resourceId":"r","deleted":true,"fileDeleted":false,"message":"m"})",
                         contracts::read_delete_result));
  EXPECT_FALSE(read_back(R"({"resourceId":"r","deleted":null,"fileDeleted":false,)"
                         R"("tombstoned":true,"message":"m"})",
                         contracts::read_delete_result));
  // These three members are not enough for a reveal result.
  EXPECT_FALSE(read_back(R"({"revealed":true,"resourceId":"r","fileName":"f"})",
                         publication_contracts::read_reveal_result));
}

TEST(Identifiers, ResourceIdsDigestsAndRequestIdsHaveFixedForms) {
  using namespace office_preview;
  // One to 200 characters from ASCII letters, digits, underscore and hyphen; an id may consist of
  // a single hyphen.
  for (const std::string& good :
       {std::string(200, 'a'), std::string("_"), std::string("-"), std::string("Ab-9_z")})
    EXPECT_TRUE(valid_resource_id(good)) << good;
  // Refused by length at 0 and 201 characters, otherwise by one foreign character: a dot, a slash,
  // a space or a letter outside ASCII.
  for (const std::string& bad :
       {std::string(), std::string(201, 'a'), std::string("a.b"), std::string("a/b"),
        std::string("a b"), std::string("caf\xC3\xA9")})
    EXPECT_FALSE(valid_resource_id(bad)) << bad;

  const std::string digest(64, 'a');
  EXPECT_TRUE(valid_sha256(digest));
  EXPECT_TRUE(valid_sha256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Still 64 characters, so the capital alone is the reason for the refusal. The two lines after
  // it keep to valid digits and miss the length by one, at 63 and 65.
  EXPECT_FALSE(valid_sha256("A" + digest.substr(1)));
  EXPECT_FALSE(valid_sha256(digest.substr(1)));
  EXPECT_FALSE(valid_sha256(digest + "a"));

  EXPECT_TRUE(valid_request_id("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  EXPECT_TRUE(valid_request_id("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  // Hyphens are allowed but not required: 36 hex digits in a row pass too. Unlike digests, request
  // ids may use either case, while the length of 36 is exact and a g is refused.
  EXPECT_TRUE(valid_request_id(std::string(36, 'f')));
  EXPECT_FALSE(valid_request_id(std::string(35, 'f')));
  EXPECT_FALSE(valid_request_id(std::string(37, 'f')));
  EXPECT_FALSE(valid_request_id(std::string(35, 'f') + "g"));
}

}  // namespace
}  // namespace caldermoss::resources

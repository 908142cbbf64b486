// The analysis records, their update body, the owner count, the signature check, the event
// lines and the generate-content reply, read and written as the agent service and Google see
// them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/analysis/contracts/contracts.hpp"
#include "media/analysis/gemini_client/gemini_client.hpp"
#include "media/analysis/gemini_transport/gemini_transport.hpp"
#include "media/analysis/media_signature/media_signature.hpp"
#include "media/analysis/native_events/native_events.hpp"
#include "media/analysis/resumable_upload/resumable_upload.hpp"
#include "media/analysis/service/service.hpp"
#include "resources/contracts/processing.hpp"

namespace caldermoss::artifact_analysis {
namespace {

using nlohmann::json;

// The smallest record the reader accepts: optional members are left out, so a test can add or
// break one thing and know what caused the result.
json record() {
  return json{{"runId", "run-1"},
              {"provider", "gemini"},
              {"model", "gemini-3.8-flash"},
              {"status", "requested"},
              {"disclosure",
               {{"provider", "gemini"},
                {"fileName", "a.pdf"},
                {"mimeType", "application/pdf"},
                {"byteSize", 10},
                {"sha256", std::string(64, 'a')},
                {"purpose", "Summarize"},
                {"costNotice", "c"},
                {"providerRetention", "p"},
                {"localRetention", "l"}}},
              {"consentedAt", "t"},
              {"createdAt", "t"},
              {"updatedAt", "t"}};
}

// Goes through text into the application's own parser, so the reader sees what it would get from a
// real message. The namespace is written out because plain json means the nlohmann type here.
std::expected<contracts::ArtifactAnalysisRecord, caldermoss::json::ReadError> read(const json& j) {
  return contracts::read_record(caldermoss::json::Value::parse(j.dump()));
}

TEST(AnalysisRecord, RequiredOptionalUnknownAndNestedRules) {
  // The unchanged record has to pass first; otherwise each refusal below could come from a fault
  // in the base record.
  ASSERT_TRUE(read(record())) << read(record()).error().message;
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool accepted;
  };
  // Names match exactly: canceled with one l is a status, while the double l and capitals are not.
  // 256 is the first number that no longer fits in eight bits.
  const std::vector<Case> cases{
      {"no consentedAt", [](json& j) { j.erase("consentedAt"); }, false},
      {"no disclosure sha256", [](json& j) { j["disclosure"].erase("sha256"); }, false},
      {"optional members absent or null",
       [](json& j) {
         // Null on an optional member reads the same as leaving it out.
         j["completedAt"] = nullptr;
         j["usage"] = nullptr;
       },
       true},
      {"usage -1",
       [](json& j) {
         // Token counts are whole numbers from zero up, so one negative or fractional count
         // refuses the entire record.
         j["usage"] = {{"totalTokenCount", -1}};
       },
       false},
      {"usage 1.5",
       [](json& j) {
         j["usage"] = {{"totalTokenCount", 1.5}};
       },
       false},
      {"unknown top-level and disclosure members",
       [](json& j) {
         // Unknown members are tolerated at the top level and in the disclosure, so a newer sender
         // can add fields. The import reference below is strict and refuses them.
         j["later"] = 1;
         j["disclosure"]["later"] = 2;
       },
       true},
      {"unknown member in parentImport",
       [](json& j) {
         j["parentImport"] = {{"importRef", "x"},
                              {"attemptId", "x"},
                              {"sourceRevision", 1},
                              {"copyOperationId", "x"},
                              {"extra", 1}};
       },
       false},
      {"status cancelled", [](json& j) { j["status"] = "cancelled"; }, false},
      {"status in capitals", [](json& j) { j["status"] = "SUCCEEDED"; }, false},
      {"status canceled", [](json& j) { j["status"] = "canceled"; }, true},
      {"schemaVersion 256", [](json& j) { j["disclosure"]["schemaVersion"] = 256; }, false},
      {"modality outside the four", [](json& j) { j["disclosure"]["modality"] = "text"; }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a new copy, so one change can't affect the next.
    json j = record();
    c.change(j);
    EXPECT_EQ(read(j).has_value(), c.accepted) << c.what;
  }
  json empty_usage = record();
  empty_usage["usage"] = json::object();
  // An empty usage object stays present and empty; it does not turn into an absent one.
  ASSERT_TRUE(read(empty_usage)->usage.has_value());
  EXPECT_TRUE(read(empty_usage)->usage->empty());
}

TEST(AnalysisRecord, ParentCountNamesEachOwnerAndRefusesAMalformedImport) {
  // The all-zero and all-F identifiers are accepted as they stand, although their version and
  // variant digits would fail the rule in the table further down.
  const json owner = {{"importRef", "123e4567-e89b-42d3-a456-426614174000"},
                      {"attemptId", "00000000-0000-0000-0000-000000000000"},
                      {"sourceRevision", 1},
                      {"copyOperationId", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"}};
  // A count of zero stands for no usable owner, whether none was named or the import is malformed.
  struct Case {
    json task;
    std::optional<json> import;
    std::uint32_t count;
  };
  json bad_revision = owner;
  // This is 2^53, one above the largest integer that JSON readers working with doubles can hold
  // without ambiguity. Together with the zero below it marks both ends of the valid range.
  bad_revision["sourceRevision"] = 9007199254740992ull;
  json zero_revision = owner;
  zero_revision["sourceRevision"] = 0;
  // A task that isn't blank counts one and a valid import one more. A malformed import brings the
  // total to 0 even though the task alone would give 1, so a bad owner is not quietly dropped.
  for (const Case& c :
       {Case{"task-1", std::nullopt, 1}, Case{"   ", std::nullopt, 0}, Case{"task-1", owner, 2},
        Case{"task-1", bad_revision, 0}, Case{"task-1", zero_revision, 0}}) {
    json j = record();
    j["parentTaskRunId"] = c.task;
    if (c.import)
      j["parentImport"] = *c.import;
    auto r = read(j);
    // The record reads without error even with a bad revision; it is parent_count that judges the
    // values.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->parent_count(), c.count) << j.dump();
  }
  // The version is the first digit of the third group and the variant the first digit of the
  // fourth. 4 and a pass, while 0, 9 and c do not. Braces and the form without hyphens are refused
  // as well.
  for (const auto& [uuid, valid] : std::vector<std::pair<std::string, bool>>{
           {"123e4567-e89b-42d3-a456-426614174000", true},
           {"123e4567-e89b-02d3-a456-426614174000", false},  // version 0
           {"123e4567-e89b-92d3-a456-426614174000", false},  // version 9
           {"123e4567-e89b-42d3-c456-426614174000", false},  // variant c
           {"{23e4567-e89b-42d3-a456-426614174000}", false},
           {"123e4567e89b42d3a456426614174000", false},
       })
    EXPECT_EQ(contracts::valid_uuid(uuid), valid) << uuid;
}

TEST(AnalysisRecord, AnUpdateCarriesEveryKeyInItsOrder) {
  contracts::UpdateRequest update;
  update.status = contracts::ArtifactAnalysisStatus::uploading;
  // Compared as text because the order of the keys is part of the check. Unset members are written
  // as null and not left out.
  EXPECT_EQ(caldermoss::json::write(contracts::to_json(update)).value(),
            R"({"status":"uploading","providerFileName":null,"credentialRevision":null,)"
            R"("resultText":null,"usage":null,"failureCode":null,"failureMessage":null,)"
            R"("repairAction":null,"cleanupStatus":null})");
  // Unlike a token count, the revision may be negative and is written unchanged.
  update.credential_revision = -3;
  update.usage = contracts::UsageCounts{{"totalTokenCount", 12}};
  EXPECT_EQ(caldermoss::json::write(contracts::to_json(update)).value(),
            R"({"status":"uploading","providerFileName":null,"credentialRevision":-3,)"
            R"("resultText":null,"usage":{"totalTokenCount":12},"failureCode":null,)"
            R"("failureMessage":null,"repairAction":null,"cleanupStatus":null})");
}

TEST(MediaSignature, NameTypeAndLeadingBytesMustAgree) {
  // The length is passed because a string built from a bare literal stops at the first NUL. The
  // literal is split after \x18 because the f of ftyp is a hex digit and would be read as part of
  // the escape.
  const std::string mp4_isom = std::string(
      "\0\0\0\x18"
      "ftypisom\0\0\0\0",
      16);
  // The brand fills bytes 124 to 127, the last slot within the first 128 bytes. The size field in
  // front of ftyp stays zero, which does not prevent a match.
  std::string brand_late(128, '\0');
  brand_late.replace(4, 4, "ftyp");
  brand_late.replace(124, 4, "isom");
  // Four more bytes move the brand to 128 to 131, just past the part that is searched.
  std::string brand_too_late = brand_late.substr(0, 124) + std::string(4, '\0') + "isom";
  std::string brand_unaligned(128, '\0');
  // Brands are looked for in steps of four bytes. One at offset 10 lies across the slots at 8 and
  // 12 and matches neither.
  brand_unaligned.replace(4, 4, "ftyp");
  brand_unaligned.replace(10, 4, "isom");
  struct Case {
    const char* name;
    const char* type;
    std::string head;
    bool accepted;
  };
  // The extension ignores case, but the declared type and the MP4 brands do not. Some types need
  // more than their first magic bytes: two JPEG bytes are too few, Ogg needs OpusHead and the EBML
  // header needs webm in either case. Raw audio/l16 has no signature, so any content that isn't
  // empty passes. A name that is only .pdf counts as having no extension.
  const std::vector<Case> cases{
      {"report.PDF", "application/pdf", "%PDF-1.7", true},
      {"report.pdf", "Application/pdf", "%PDF-1.7", false},
      {"photo.jpeg", "image/jpeg", "\xFF\xD8", false},
      {"clip.mp4", "video/mp4", mp4_isom, true},
      {"clip.mp4", "video/mp4",
       std::string("\0\0\0\x18"
                   "ftypISOM",
                   12),
       false},
      {"song.m4a", "audio/m4a",
       std::string("\0\0\0\x18"
                   "ftypM4A ",
                   12),
       true},
      {"song.m4a", "audio/m4a",
       std::string("\0\0\0\x18"
                   "ftypM4B ",
                   12),
       false},
      {"clip.mp4", "audio/mp4", mp4_isom, false},
      {"a.mpg", "audio/mpeg", "ID3\x04", true},
      {"a.mpg", "video/mpg", std::string("\0\0\x01\xBA", 4), true},
      {"a.mpg", "video/mpeg", std::string("\0\0\x01\xBA", 4), false},
      {"a.opus", "audio/opus", "OggS\0\0\0\0\0\0", false},
      {"a.opus", "audio/opus", std::string("OggS\0\0\0\0OpusHead", 16), true},
      {"a.webm", "video/webm", "\x1A\x45\xDF\xA3matroska", false},
      {"a.webm", "video/webm", "\x1A\x45\xDF\xA3....WEBM", true},
      {"a.pcm", "audio/l16", "x", true},
      {"a.pcm", "audio/l16", "", false},
      {"noextension", "application/pdf", "%PDF-1.7", false},
      {".pdf", "application/pdf", "%PDF-1.7", false},
      {"late.mp4", "video/mp4", brand_late, true},
      {"late.mp4", "video/mp4", brand_too_late, false},
      {"odd.mp4", "video/mp4", brand_unaligned, false},
  };
  for (const Case& c : cases) {
    const auto refusal = media_signature::validate_media_signature(c.name, c.type, c.head);
    // The check returns the refusal text, so an empty result means the file is accepted. The
    // wording is the same whichever of the three parts disagrees.
    EXPECT_EQ(!refusal.has_value(), c.accepted) << c.name << " " << c.type;
    if (refusal) {
      EXPECT_EQ(*refusal,
                "The uploaded file type did not match its content and was not sent to Gemini.");
    }
  }
}

TEST(AnalysisLines, ParsedByTypeAndRunId) {
  using namespace native_events;
  const auto parse = [](const json& line) {
    return parse_native_event(caldermoss::json::Value::parse(line.dump()));
  };
  // 100 characters is the longest run id accepted; the next line goes one over.
  EXPECT_EQ(parse({{"type", "artifact.analysis.requested"}, {"runId", std::string(100, 'a')}}),
            ArtifactAnalysisNativeEvent(Requested{std::string(100, 'a')}));
  EXPECT_FALSE(parse({{"type", "artifact.analysis.requested"}, {"runId", std::string(101, 'a')}}));
  // An id that is empty, not a string or outside ASCII makes the parse fail, so no event with a
  // doubtful id is produced.
  EXPECT_FALSE(parse({{"type", "artifact.analysis.requested"}, {"runId", ""}}));
  EXPECT_FALSE(parse({{"type", "artifact.analysis.requested"}, {"runId", 7}}));
  EXPECT_FALSE(parse({{"type", "artifact.analysis.requested"}, {"runId", "r\u00e9"}}));
  EXPECT_EQ(parse({{"type", "artifact.analysis.cancel_requested"}, {"runId", "run_1"}}),
            ArtifactAnalysisNativeEvent(CancelRequested{"run_1"}));
  EXPECT_EQ(parse({{"type", "artifact.analysis.cleanup_requested"}, {"runId", "run_1"}}),
            ArtifactAnalysisNativeEvent(CleanupRequested{"run_1"}));
  // A readiness request belongs to no run, so its runId is not looked at, and even one that would
  // be invalid elsewhere does no harm.
  EXPECT_EQ(parse({{"type", "artifact.analysis.readiness_requested"}, {"runId", "!"}}),
            ArtifactAnalysisNativeEvent(ReadinessRequested{}));
  // The type is matched with its case.
  EXPECT_FALSE(parse({{"type", "Artifact.analysis.requested"}, {"runId", "a"}}));
  // A run request refuses what a cancel or clean-up may carry.
  EXPECT_FALSE(valid_run_request_id("run_1"));
  EXPECT_TRUE(valid_run_request_id("run-1"));
}

TEST(AnalysisPurpose, NulsGoAndWhiteSpaceIsTrimmed) {
  // NULs have to go before trimming. The other way round, the leading NUL would shield the two
  // spaces behind it and they would stay in the result.
  EXPECT_EQ(service::normalize_purpose(std::string("\0  Summarize\0 ", 14)).value(), "Summarize");
  EXPECT_EQ(service::normalize_purpose(std::string("Sum\0marize", 10)).value(), "Summarize");
  // Nothing is left after both steps, and that is an error, not an empty purpose.
  EXPECT_EQ(service::normalize_purpose(std::string("   \0", 4)).error(),
            "Analysis purpose is required.");
}

TEST(GeminiReadiness, FollowsTheKeyStatusAndIsWrittenWhole) {
  using provider_keys::GeminiStatusKind;
  provider_keys::GeminiKeyStatus status;
  status.status = GeminiStatusKind::available;
  status.configured = true;
  EXPECT_EQ(resources::contracts::to_json(native_events::readiness_from(status, "m"))["status"],
            "valid");
  // A locked vault makes the state unavailable but leaves configured true, since a key may well
  // exist. The model id is written as given, with its spaces.
  status.status = GeminiStatusKind::vault_unavailable;
  status.last_error = "The vault is locked.";
  status.repair_action = "Repair it.";
  EXPECT_EQ(caldermoss::json::write(
                resources::contracts::to_json(native_events::readiness_from(status, " m ")))
                .value(),
            R"({"status":"unavailable","configured":true,"modelId":" m ","validatedAt":null,)"
            R"("lastError":"The vault is locked.","repairAction":"Repair it."})");
  // Used when there is no key status to read: the caller gives only the error text, while the
  // model id and the repair advice are filled in.
  EXPECT_EQ(
      caldermoss::json::write(resources::contracts::to_json(native_events::unavailable_readiness(
                                  "Caldermoss is reconnecting automatically.")))
          .value(),
      R"({"status":"unavailable","configured":false,"modelId":"gemini-3.8-flash",)"
      R"("validatedAt":null,"lastError":"Caldermoss is reconnecting automatically.",)"
      R"("repairAction":"Reopen Caldermoss and validate the Gemini API key."})");
}

TEST(GeminiStatuses, MapToTheirFailureRecords) {
  using gemini_transport::GeminiRequestKind;
  struct Case {
    std::uint16_t status;
    GeminiRequestKind kind;
    const char* code;
    const char* message;
  };
  // The same status can mean different things. A 403 while polling a file points to the key, but a
  // 403 or 404 on generate points to the model. A redirect such as 302 counts as a failure, and
  // statuses without a rule of their own, such as 418, get the general record.
  for (const Case& c : {
           Case{403, GeminiRequestKind::FileStatus, "gemini_key_rejected",
                "The Gemini API key is not allowed to complete this request."},
           Case{403, GeminiRequestKind::Generate, "gemini_model_unavailable",
                "Gemini 3.8 Flash is unavailable for this API key."},
           Case{404, GeminiRequestKind::FileStatus, "gemini_provider_failed",
                "Google could not complete automatic file analysis."},
           Case{404, GeminiRequestKind::Generate, "gemini_model_unavailable",
                "Gemini 3.8 Flash is unavailable for this API key."},
           Case{418, GeminiRequestKind::UploadStart, "gemini_provider_failed",
                "Google could not complete automatic file analysis."},
           Case{302, GeminiRequestKind::UploadChunk, "gemini_provider_failed",
                "Google could not complete automatic file analysis."},
           Case{503, GeminiRequestKind::Generate, "gemini_provider_unavailable",
                "Google Gemini is temporarily unavailable."},
           Case{429, GeminiRequestKind::UploadChunk, "gemini_quota_exhausted",
                "Google rejected the request because the account quota is exhausted."},
           Case{401, GeminiRequestKind::Generate, "gemini_key_rejected",
                "Google rejected the Gemini API key."},
       }) {
    // The reply has no body or headers, so the record follows from the status and the request kind
    // alone.
    auto failure = gemini_transport::ensure_success(gemini_transport::Reply{c.status}, c.kind);
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().code, c.code) << c.status;
    EXPECT_EQ(failure.error().message, c.message) << c.status;
  }
}

TEST(GeminiHeaders, UploadAddressGranularityAndOffsets) {
  using gemini_transport::Reply;
  // The tests use both spellings of the header names, since HTTP header names ignore case.
  const auto with = [](const char* name, std::string value) {
    Reply r{200};
    r.headers.emplace_back(name, std::move(value));
    return r;
  };
  EXPECT_TRUE(gemini_transport::read_upload_url(with("X-Goog-Upload-URL", "https://up/1")));
  // Refused are a plain http address, a byte outside ASCII and a prefix that is cut short. The
  // session address gets the file's bytes, so it must be https.
  for (const std::string bad : {"http://up/1", "https://up/\x80", "https:/"})
    EXPECT_EQ(gemini_transport::read_upload_url(with("x-goog-upload-url", bad)).error().message,
              "Google did not provide a secure upload session.")
        << bad;

  const auto chunk = [&](std::optional<std::string> granularity) {
    return gemini_client::negotiated_chunk_bytes(
        granularity ? with("x-goog-upload-chunk-granularity", *granularity) : Reply{200});
  };
  // A missing or unreadable granularity is no error: the default of 8 MiB, 8388608 bytes, is used.
  EXPECT_EQ(chunk(std::nullopt).value(), 8'388'608u);
  EXPECT_EQ(chunk("many").value(), 8'388'608u);
  EXPECT_EQ(chunk("-5").value(), 8'388'608u);
  // 8388608 / 3000000 is 2 in whole numbers, so the chunk is 2 * 3000000 bytes.
  EXPECT_EQ(chunk("3000000").value(), 6'000'000u);
  EXPECT_EQ(chunk("+262144").value(), 8'388'608u);
  // No chunk size can be formed from these: zero has no usable multiple, and 9000000 is already
  // larger than the 8388608 limit.
  for (const char* bad : {"0", "9000000"})
    EXPECT_EQ(chunk(bad).error().message, "Google returned an invalid upload chunk granularity.");

  const auto offset = [&](std::string value) {
    return resumable_upload::optional_acknowledged_offset(
        with("x-goog-upload-size-received", value));
  };
  EXPECT_EQ(offset("+12").value(), 12u);
  // An absent header is a valid reply without an offset. An empty one, in the list below, is an
  // error.
  EXPECT_EQ(resumable_upload::optional_acknowledged_offset(Reply{200}).value(), std::nullopt);
  // The last value is 2^64, one more than an unsigned 64-bit integer holds, and it must fail
  // instead of wrapping round to 0.
  for (const char* bad : {"", "+", "-1", "1 2", "18446744073709551616"})
    EXPECT_EQ(offset(bad).error().message, "Google returned an invalid upload offset.") << bad;
}

TEST(GeminiFiles, NamesAndMetadataAreChecked) {
  using gemini_client::GeminiFile;
  EXPECT_TRUE(gemini_client::secure_provider_file_name("files/abc-1_2"));
  // The part after the prefix must not be empty, hold another slash or run to 129 characters. The
  // name becomes part of a request path, so it is checked first.
  EXPECT_FALSE(gemini_client::secure_provider_file_name("files/"));
  EXPECT_FALSE(gemini_client::secure_provider_file_name("files/a/b"));
  EXPECT_FALSE(gemini_client::secure_provider_file_name("files/" + std::string(129, 'a')));
  const GeminiFile good{"files/a", "https://g/v1beta/files/a", "application/pdf", "ACTIVE"};
  // The MIME type is compared without regard to case, but a parameter after it, as in the first
  // bad file below, breaks the match. The scheme of the address must be in lower case.
  EXPECT_TRUE(gemini_client::validate_file(good, "APPLICATION/PDF"));
  GeminiFile parameter = good;
  parameter.mime_type = "application/pdf; x=1";
  GeminiFile capital = good;
  capital.uri = "HTTPS://g/v1beta/files/a";
  for (const GeminiFile& bad : {parameter, capital})
    EXPECT_EQ(gemini_client::validate_file(bad, "application/pdf").error().message,
              "Google returned incomplete file metadata.");
}

TEST(GenerateReply, TextUsageBlockingAndTruncation) {
  const auto read = [](const json& reply) {
    return gemini_client::read_generate_reply(reply.dump());
  };
  // Texts from all parts and candidates are joined with a line break, and a part without text is
  // skipped. The total of 2^53 is too large and is left out of the usage without failing the
  // reply, while 2^53 - 1 is kept.
  auto joined = read(
      {{"candidates",
        {{{"content", {{"parts", {{{"text", "one"}}, {{"text", "two"}}}}}}},
         {{"content", {{"parts", {{{"text", "three"}}, {{"inlineData", 1}}}}}}}}},
       {"usageMetadata",
        {{"totalTokenCount", 9007199254740992ull}, {"promptTokenCount", 9007199254740991ull}}}});
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->text, "one\ntwo\nthree");
  EXPECT_EQ(joined->usage, (gemini_transport::UsageMap{{"promptTokenCount", 9007199254740991ull}}));
  EXPECT_FALSE(joined->truncated);

  // Hitting the token limit still gives a result, with a flag that the text is incomplete.
  auto truncated = read(
      {{"candidates",
        {{{"content", {{"parts", {{{"text", "partial"}}}}}}, {"finishReason", "MAX_TOKENS"}}}}});
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(truncated->truncated);

  // A reply stopped for safety has no text, so it fails. The token counts travel with the failure,
  // so usage can still be recorded.
  auto blocked = read({{"candidates", {{{"finishReason", "SAFETY"}}}},
                       {"usageMetadata", {{"promptTokenCount", 4}}}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, "gemini_response_blocked");
  EXPECT_EQ(blocked.error().usage, (gemini_transport::UsageMap{{"promptTokenCount", 4}}));
  // Text of white space alone counts as none, and the finish reason decides which failure is
  // reported.
  auto other =
      read({{"candidates",
             {{{"finishReason", "OTHER"}, {"content", {{"parts", {{{"text", " \n"}}}}}}}}}});
  EXPECT_EQ(other.error().message, "Google returned no usable analysis text.");
  // A negative count makes the reply invalid, unlike the oversized one above. The cases are raw
  // text because a json object can't hold the same key twice, as the last one does.
  for (const std::string bad : {R"({"usageMetadata":{"totalTokenCount":-1}})",
                                R"({"candidates":{}})", R"({"candidates":[],"candidates":[]})"}) {
    EXPECT_EQ(gemini_client::read_generate_reply(bad).error().message,
              "Google returned an invalid analysis response.")
        << bad;
  }
}

}  // namespace
}  // namespace caldermoss::artifact_analysis

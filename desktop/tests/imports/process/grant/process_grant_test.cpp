/*
 * Tests the two stages a grant passes: from_json refuses JSON of the wrong shape with an error,
 * and valid then judges the values of a grant that could be read. The table cases start from a
 * fresh fixture grant, change it and send it through read, so the outcome can be put down to that
 * change. The last test checks what is derived from a grant, the guard binding and the metadata
 * record, the latter as exact text.
 */
#include "imports/process/grant/process_grant.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "grant_fixture.hpp"

namespace caldermoss::imports::process_grant {
namespace {

using Json = nlohmann::ordered_json;
namespace fixture = grant_fixture;

// Through text, as a claim reply arrives.
std::expected<ProcessGrant, json::ReadError> read(const Json& value) {
  // The limit of 8 MiB leaves room for the largest case below, about 2.4 MB of arguments, so that
  // case reaches valid and is not stopped by the parser.
  return ProcessGrant::from_json(json::parse(value.dump(), {.max_bytes = 8u << 20}).value());
}

TEST(ProcessGrantTest, ReadsTheFixtureAsAValidGrant) {
  auto grant = read(fixture::grant());
  ASSERT_TRUE(grant) << grant.error().message << " at " << grant.error().path;
  EXPECT_TRUE(grant->valid());
}

TEST(ProcessGrantTest, ReaderRefusals) {
  // A missing kind and one that is not a string give the same message, while an unknown string
  // gets its own. Members must match exactly: one too many is refused, and timeoutMs may be null
  // but not absent. A fault inside source or sourceAdmission is reported as a mismatch of the
  // whole part, without naming the member.
  const struct {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;  // nullptr: only that it fails
  } cases[] = {
      {"no kind", [](Json& g) { g.erase("kind"); }, "Process kind is required"},
      {"a numeric kind", [](Json& g) { g["kind"] = 3; }, "Process kind is required"},
      {"a receipt's kind", [](Json& g) { g["kind"] = "project_import_work_consumer"; },
       "Unsupported process kind"},
      {"a fifteenth member", [](Json& g) { g["extra"] = true; }, nullptr},
      {"no admission", [](Json& g) { g.erase("sourceAdmission"); }, nullptr},
      {"no metadata revision", [](Json& g) { g["projectEnvironment"].erase("metadataRevision"); },
       nullptr},
      {"a negative metadata revision",
       [](Json& g) { g["projectEnvironment"]["metadataRevision"] = -1; }, nullptr},
      {"a fractional metadata revision",
       [](Json& g) { g["projectEnvironment"]["metadataRevision"] = 1.5; }, nullptr},
      {"an extra environment member", [](Json& g) { g["projectEnvironment"]["x"] = 1; }, nullptr},
      {"an unreadable admission", [](Json& g) { g["sourceAdmission"].erase("kind"); },
       "data did not match any variant of untagged enum WorkSourceAdmission"},
      {"an unreadable source", [](Json& g) { g["source"].erase("publishing"); },
       "data did not match any variant of untagged enum ProcessSource"},
      {"a launch without a time limit member", [](Json& g) { g["launch"].erase("timeoutMs"); },
       nullptr},
  };
  for (const auto& c : cases) {
    Json g = fixture::grant();
    c.change(g);
    auto grant = read(g);
    ASSERT_FALSE(grant) << c.what;
    // Where no message is given, the refusal alone counts and its wording is free to change.
    if (c.message != nullptr) {
      EXPECT_EQ(grant.error().message, c.message) << c.what;
    }
  }
}

// The kind decides the members: a preview has a configuration digest, a QA run has that and an
// attemptRef, and a checkout has neither. The other members are the same for all three.
Json preview(const std::string& kind) {
  Json target = {{"kind", kind}};
  if (kind == "preview_qa")
    target["attemptRef"] = fixture::kTask;
  if (kind != "preview_checkout")
    target["configurationDigest"] = std::string(64, 'f');
  target["previewId"] = fixture::kWorktree;
  target["sessionRef"] = fixture::kActivation;
  target["workspace"] = fixture::workspace();
  return target;
}

// A preview target with no approved keys, as a checkout must have.
void make_preview(Json& g, const std::string& kind) {
  g["target"] = preview(kind);
  // The revision and the keys change together, because a null revision beside an approved key is
  // invalid, as a case below shows.
  g["projectEnvironment"]["metadataRevision"] = nullptr;
  g["projectEnvironment"]["approvedKeys"] = Json::array();
}

TEST(ProcessGrantTest, Validity) {
  // Limits are tested on both sides: 4096 arguments, 65536 bytes in one, 512 variables and a name
  // of 1024 bytes pass, and one more of each fails. Variable names start with a letter or
  // underscore and go on with letters, digits or underscores. The highest metadata revision is
  // 2^53 - 1, up to which a double holds every whole number exactly. An import id in capitals is
  // the same UUID, yet it does not match the source's.
  const struct {
    const char* what;
    std::function<void(Json&)> change;
    bool valid;
  } cases[] = {
      {"the nil job reference",
       [](Json& g) { g["jobRef"] = "00000000-0000-0000-0000-000000000000"; }, true},
      {"a job reference that is no UUID", [](Json& g) { g["jobRef"] = "job-1"; }, false},
      {"import revision 0", [](Json& g) { g["importRevision"] = 0; }, false},
      {"another import's source",
       [](Json& g) { g["source"]["importRef"] = "2b4e28ba-2fa1-41d2-883f-0016d3cca427"; }, false},
      {"the source's import in capitals",
       [](Json& g) { g["importRef"] = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"; }, false},
      {"a relative program", [](Json& g) { g["launch"]["program"] = "bin/echo"; }, false},
      {"4096 arguments",
       [](Json& g) { g["launch"]["args"] = Json(std::vector<std::string>(4096, "a")); }, true},
      {"4097 arguments",
       [](Json& g) { g["launch"]["args"] = Json(std::vector<std::string>(4097, "a")); }, false},
      {"an argument of 65536 bytes",
       [](Json& g) { g["launch"]["args"] = {std::string(65536, 'a')}; }, true},
      {"an argument of 65537 bytes",
       [](Json& g) { g["launch"]["args"] = {std::string(65537, 'a')}; }, false},
      {"an argument with a NUL byte",
       [](Json& g) { g["launch"]["args"] = {std::string("a\0b", 3)}; }, false},
      {"513 variables",
       [](Json& g) {
         // V0 to V512 are 513 different names. They have to differ, since setting a name again
         // would only replace its value.
         for (int i = 0; i < 513; ++i)
           g["launch"]["environment"]["V" + std::to_string(i)] = "1";
       },
       false},
      {"512 variables",
       [](Json& g) {
         // V0 to V511 are 512 names, exactly the limit.
         for (int i = 0; i < 512; ++i)
           g["launch"]["environment"]["V" + std::to_string(i)] = "1";
       },
       true},
      {"a name of 1024 bytes",
       [](Json& g) { g["launch"]["environment"][std::string(1024, 'A')] = "1"; }, true},
      {"a name of 1025 bytes",
       [](Json& g) { g["launch"]["environment"][std::string(1025, 'A')] = "1"; }, false},
      {"a name with a hyphen", [](Json& g) { g["launch"]["environment"]["A-B"] = "1"; }, false},
      {"a name starting with a digit", [](Json& g) { g["launch"]["environment"]["1A"] = "1"; },
       false},
      {"an empty name", [](Json& g) { g["launch"]["environment"][""] = "1"; }, false},
      {"a name starting with an underscore",
       [](Json& g) { g["launch"]["environment"]["_A1"] = "1"; }, true},
      {"a value with a NUL byte",
       [](Json& g) { g["launch"]["environment"]["A"] = std::string("a\0b", 3); }, false},
      {"a time limit of 0", [](Json& g) { g["launch"]["timeoutMs"] = 0; }, false},
      {"a launch over 2 MiB in all",
       [](Json& g) {
         // 40 times 60000 bytes is 2400000, more than the 2097152 bytes of 2 MiB. The count and
         // each argument are within their own limits, so only the total can refuse this launch.
         g["launch"]["args"] = Json(std::vector<std::string>(40, std::string(60000, 'a')));
       },
       false},
      {"an approved key also set by the launch of a task provider",
       [](Json& g) { g["launch"]["environment"]["API_KEY"] = "x"; }, true},
      {"an admission of another copy",
       [](Json& g) { g["sourceAdmission"]["copyOperationId"] = fixture::kTask; }, false},
      {"an admission of another activation",
       [](Json& g) { g["sourceAdmission"]["activationReceiptRef"] = fixture::kTask; }, true},
      {"another project's keys",
       [](Json& g) { g["projectEnvironment"]["projectId"] = fixture::kTask; }, false},
      {"the highest metadata revision",
       [](Json& g) { g["projectEnvironment"]["metadataRevision"] = 9007199254740991ULL; }, true},
      {"a metadata revision of 2^53",
       [](Json& g) { g["projectEnvironment"]["metadataRevision"] = 9007199254740992ULL; }, false},
      {"keys without a metadata revision",
       [](Json& g) { g["projectEnvironment"]["metadataRevision"] = nullptr; }, false},
      {"a key twice",
       [](Json& g) {
         // A braced list of plain strings becomes a JSON array, so this is a list with the same
         // key in it twice.
         g["projectEnvironment"]["approvedKeys"] = {"API_KEY", "API_KEY"};
       },
       false},
      {"a task provider without keys",
       [](Json& g) {
         // This is the same empty environment that make_preview sets. It is valid for a preview
         // but not for the fixture's task provider.
         g["projectEnvironment"]["metadataRevision"] = nullptr;
         g["projectEnvironment"]["approvedKeys"] = Json::array();
       },
       false},
      {"a preview", [](Json& g) { make_preview(g, "preview"); }, true},
      {"a preview whose launch sets an approved key",
       [](Json& g) {
         // Only the target is replaced, without make_preview, because API_KEY has to stay approved
         // for the clash to exist. The same clash is valid for a task provider.
         g["target"] = preview("preview");
         g["launch"]["environment"]["API_KEY"] = "x";
       },
       false},
      {"a preview without its configuration digest",
       [](Json& g) {
         // make_preview replaces the whole target, so it has to run first; an erase done before it
         // would be undone.
         make_preview(g, "preview");
         g["target"].erase("configurationDigest");
       },
       false},
      {"a preview with an uppercase digest",
       [](Json& g) {
         // These are still 64 hexadecimal digits, so only the capitals make the digest invalid.
         make_preview(g, "preview");
         g["target"]["configurationDigest"] = std::string(64, 'F');
       },
       false},
      {"a preview QA run", [](Json& g) { make_preview(g, "preview_qa"); }, true},
      {"a preview QA run at a 64-digit revision",
       [](Json& g) {
         // A revision may have the length of a SHA-256 id even though the source in this grant
         // keeps its 40-digit ids.
         make_preview(g, "preview_qa");
         g["target"]["workspace"]["revision"] = std::string(64, 'a');
       },
       true},
      {"a preview QA run at a 41-digit revision",
       [](Json& g) {
         // 41 lies between the two valid lengths, which shows that 40 and 64 are exact sizes and
         // not the ends of a range.
         make_preview(g, "preview_qa");
         g["target"]["workspace"]["revision"] = std::string(41, 'a');
       },
       false},
      {"a preview QA run at an uppercase revision",
       [](Json& g) {
         make_preview(g, "preview_qa");
         g["target"]["workspace"]["revision"] = std::string(40, 'A');
       },
       false},
      {"a checkout", [](Json& g) { make_preview(g, "preview_checkout"); }, true},
      {"a checkout with a plan",
       [](Json& g) {
         // The reader accepts a planRef here, so it is left to valid to refuse it for a checkout.
         make_preview(g, "preview_checkout");
         g["target"]["planRef"] = fixture::kTask;
       },
       false},
      {"a checkout with an approved key",
       [](Json& g) { g["target"] = preview("preview_checkout"); }, false},
      {"a checkout below the workspace root",
       [](Json& g) {
         // The fixture's cwd is ".", the workspace root itself; a checkout may not start in a
         // directory below it.
         make_preview(g, "preview_checkout");
         g["target"]["workspace"]["cwd"] = "app";
       },
       false},
  };
  for (const auto& c : cases) {
    Json g = fixture::grant();
    c.change(g);
    auto grant = read(g);
    // The grant must be readable, or the case would say nothing about valid. A refusal here ends
    // the test, while a wrong verdict below is noted and the loop goes on.
    ASSERT_TRUE(grant) << c.what << ": " << grant.error().message << " at " << grant.error().path;
    EXPECT_EQ(grant->valid(), c.valid) << c.what;
  }
}

TEST(ProcessGrantTest, BindingAndAuthorityRecord) {
  Json g = fixture::grant();
  make_preview(g, "preview_checkout");
  const ProcessGrant grant = read(g).value();
  // The single job id serves as jobRef, attemptId and effectOperationId, and importRevision 7
  // becomes both effectRevision and fence. The source revision stays apart as 3.
  const auto binding = guard_binding(grant);
  EXPECT_EQ(binding.jobRef, fixture::kJob);
  EXPECT_EQ(binding.attemptId, fixture::kJob);
  EXPECT_EQ(binding.effectOperationId, fixture::kJob);
  EXPECT_EQ(binding.importRef, fixture::kImport);
  EXPECT_EQ(binding.sourceRevision, 3u);
  EXPECT_EQ(binding.effectRevision, 7u);
  EXPECT_EQ(binding.fence, 7u);
  EXPECT_EQ(binding.nativeGeneration, fixture::kNative);
  EXPECT_EQ(binding.sidecarGeneration, fixture::kSidecar);
  EXPECT_EQ(binding.processGrant.nonce, std::string(64, 'e'));

  // The text is compared exactly, so the order of the members counts, and so does writing an
  // absent revision as null and an empty key list as [].
  EXPECT_EQ(json::write(metadata_binding(grant)).value(),
            R"({"sourceAdmission":{"kind":"direct","importRef":")" + fixture::kImport +
                R"(","copyOperationId":")" + fixture::kOperation + R"(","sourceReceiptRef":")" +
                fixture::kReceipt + R"(","activationReceiptRef":")" + fixture::kActivation +
                R"(","sourceRevision":3,"baselineSha":")" + fixture::kSha40 +
                R"("},"projectEnvironment":{"projectId":")" + fixture::kProject +
                R"(","metadataRevision":null,"approvedKeys":[]}})");
}

}  // namespace
}  // namespace caldermoss::imports::process_grant

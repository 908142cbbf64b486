/*
 * Checks how a project's requirement records are read, judged and written, and how the command
 * merges the agent service's record with the vault. The plain tests build JSON with requirement()
 * and record() and keep two stages apart: read() refuses a wrong shape, while valid() refuses a
 * well-formed record whose contents break a rule. The command tests run a real sidecar with
 * scripted routes and a vault in a temporary directory. They script the routes before starting the
 * sidecar, then compare the answers and, in the first test, the paths requested.
 */
#include "vault/project_secrets/requirements/requirements.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../handle/lock_holder.hpp"
#include "sidecar_fixture.hpp"

namespace caldermoss::project_secrets::requirements {
namespace {

using nlohmann::json;

// Starts from a complete requirement that the reader accepts, so a test names just the member it
// wants to be different.
json requirement(std::string key, json extra = json::object()) {
  json r = {{"key", std::move(key)},  {"classification", "credential"},
            {"requiredFor", {"api"}}, {"previewNames", json::array()},
            {"deferred", false},      {"configuredBlank", false}};
  // Members of extra are laid over the defaults: they can replace one, such as a null
  // classification, or add one the reader does not know.
  for (auto& [k, v] : extra.items())
    r[k] = v;
  return r;
}

json record(json list, std::string project = "p1") {
  return {{"projectId", std::move(project)}, {"requirements", std::move(list)}};
}

// The test JSON goes through text to reach the project's own JSON type. nlohmann::json sorts
// object members by name, so the reader gets them in a different order from the one to_json()
// writes.
std::expected<Requirements, caldermoss::json::ReadError> read(const json& j) {
  return read_requirements(caldermoss::json::Value::parse(j.dump()));
}

// An identifier may have 255 characters but not 256. A hyphen is accepted inside, as in "a:b.c-d",
// but not at the start.
TEST(EnvironmentRequirements, ProjectIdentifiers) {
  for (const std::string& ok : std::vector<std::string>{"proj_1", "a:b.c-d", std::string(255, 'p')})
    EXPECT_TRUE(valid_project_id(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", "-proj", "proj/1", "proj 1", std::string(256, 'p'), "é"})
    EXPECT_FALSE(valid_project_id(bad)) << bad;
}

// classification may be null but may not be absent, so the first check passes and the one with the
// erased member fails. Unknown members are refused both inside a requirement and at the top level.
TEST(EnvironmentRequirements, ReaderIsStrict) {
  EXPECT_TRUE(read(record(json::array({requirement("A", {{"classification", nullptr}})}))));
  EXPECT_FALSE(read(record(json::array({requirement("A", {{"extra", 1}})}))));
  auto missing = requirement("A");
  missing.erase("classification");
  EXPECT_FALSE(read(record(json::array({missing}))));
  EXPECT_FALSE(read(record(json::array({requirement("A", {{"classification", "secret"}})}))));
  EXPECT_FALSE(read(record(json::array({requirement("A", {{"deferred", "no"}})}))));
  auto extra_top = record(json::array());
  extra_top["more"] = true;
  EXPECT_FALSE(read(extra_top));
}

TEST(EnvironmentRequirements, WrittenInMemberOrderAndReadBack) {
  struct Case {
    json list;
    const char* written;
  };
  const Case cases[] = {
      {json::array(), R"({"projectId":"p1","requirements":[]})"},
      {json::array({requirement("A", {{"classification", nullptr}}),
                    requirement("B", {{"nameConflict", false}})}),
       R"({"projectId":"p1","requirements":[{"key":"A","classification":null,"requiredFor":["api"],)"
       R"("previewNames":[],"deferred":false,"configuredBlank":false},{"key":"B",)"
       R"("classification":"credential","requiredFor":["api"],"previewNames":[],"deferred":false,)"
       R"("configuredBlank":false,"nameConflict":false}]})"},
  };
  // The first pass reads members sorted by name and must write them in the fixed order; the second
  // reads that output and must reproduce it byte for byte. nameConflict appears only where it was
  // given: A has none and shows none, while B keeps its explicit false.
  for (const auto& c : cases) {
    auto first = read(record(c.list));
    ASSERT_TRUE(first) << c.written;
    EXPECT_EQ(to_json(*first).dump(), c.written);
    auto again = read_requirements(caldermoss::json::Value::parse(c.written));
    ASSERT_TRUE(again) << c.written;
    EXPECT_EQ(to_json(*again).dump(), c.written);
  }
}

TEST(EnvironmentRequirements, Validity) {
  // Keys that differ only in case need this flag on both sides. API_KEY and api_key pass with two
  // flags and fail with one, and a flag on a key without such a partner fails too.
  const json conflict = {{"nameConflict", true}};
  std::vector<json> many;
  // The keys K0 to K500 all differ, so the record can be invalid only because of their number.
  for (int i = 0; i < 501; ++i)
    many.push_back(requirement("K" + std::to_string(i)));
  struct Case {
    std::string name;
    json record;
    bool valid;
  };
  // The project identifier is compared with its case, so "P1" does not answer for "p1". A label of
  // 120 bytes passes and one of 121 fails, whichever of the two label lists the case happens to
  // use.
  const std::vector<Case> cases = {
      {"empty list", record(json::array()), true},
      {"other project", record(json::array(), "P1"), false},
      {"case clash flagged on both",
       record(json::array({requirement("API_KEY", conflict), requirement("api_key", conflict)})),
       true},
      {"case clash flagged on one",
       record(json::array({requirement("API_KEY", conflict), requirement("api_key")})), false},
      {"flag without clash", record(json::array({requirement("API_KEY", conflict)})), false},
      {"same key twice", record(json::array({requirement("A"), requirement("A")})), false},
      {"bad key", record(json::array({requirement("A-B")})), false},
      {"501 entries", record(json(many)), false},
      {"long label",
       record(json::array({requirement("A", {{"requiredFor", {std::string(121, 'x')}}})})), false},
      {"120-byte label",
       record(json::array({requirement("A", {{"previewNames", {std::string(120, 'x')}}})})), true},
      {"blank label", record(json::array({requirement("A", {{"requiredFor", {"  "}}})})), false},
  };
  for (const auto& c : cases) {
    auto parsed = read(c.record);
    // Reading must succeed for the invalid cases as well; otherwise a refusal by the reader would
    // hide what valid() decides.
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->valid("p1"), c.valid) << c.name;
  }
}

class RequirementsCommand : public testing::SidecarFixture {};

TEST_F(RequirementsCommand, AnswersTheCheckedRecordWithBlankFlagsFromTheVault) {
  json body = record(json::array({requirement("API_KEY", {{"configuredBlank", true}}),
                                  requirement("PORT_X", {{"classification", nullptr}})}));
  // Each route leads to a different outcome: p1 gets a good record, p2 gets a readable one that
  // names "P2" instead, and p3 gets an array where an object is expected.
  routes(json::array(
      {route("GET", "/projects/p1/environment-requirements", 200, body),
       route("GET", "/projects/p2/environment-requirements", 200, record(json::array(), "P2")),
       route("GET", "/projects/p3/environment-requirements", 200, json::array())}));
  auto vault = secret_vault_handle::SecretVault::open(data_dir());
  auto& sidecar = start_sidecar();

  auto answer = get_project_environment_requirements(sidecar, vault, "p1");
  ASSERT_TRUE(answer) << answer.error();
  // The vault holds no blank import for API_KEY: the agent service's claim is replaced.
  EXPECT_EQ(answer->dump(),
            R"({"projectId":"p1","requirements":[{"key":"API_KEY","classification":"credential",)"
            R"("requiredFor":["api"],"previewNames":[],"deferred":false,"configuredBlank":false},)"
            R"({"key":"PORT_X","classification":null,"requiredFor":["api"],"previewNames":[],)"
            R"("deferred":false,"configuredBlank":false}]})");

  // The p2 record can be read but fails the check, so its text differs from the p3 one, where
  // reading itself fails.
  EXPECT_EQ(get_project_environment_requirements(sidecar, vault, "p2").error(),
            "Project environment requirements could not be confirmed.");
  EXPECT_EQ(get_project_environment_requirements(sidecar, vault, "p3").error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  EXPECT_EQ(get_project_environment_requirements(sidecar, vault, "p/1").error(),
            "Invalid project identifier.");
  // The list ends with p3, which proves that "p/1" was refused before a request went out.
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"/projects/p1/environment-requirements",
                                                         "/projects/p2/environment-requirements",
                                                         "/projects/p3/environment-requirements"}));
}

TEST_F(RequirementsCommand, AnUnavailableVaultCannotConfirmMetadata) {
  routes(json::array({route("GET", "/projects/p1/environment-requirements", 200,
                            record(json::array({requirement("API_KEY")})))}));
  // The holder must come before open(), so that the vault finds its directory in use. The scripted
  // record is valid, and the command still fails because the blank flags have to come from the
  // vault.
  caldermoss::testing::LockHolder holder(data_dir());
  auto vault = secret_vault_handle::SecretVault::open(data_dir());
  auto& sidecar = start_sidecar();
  EXPECT_EQ(get_project_environment_requirements(sidecar, vault, "p1").error(),
            kMetadataNotConfirmedText);
}

}  // namespace
}  // namespace caldermoss::project_secrets::requirements

// Variable names and name lists, the picked-file records and their JSON forms.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "imports/environment/validation/environment_validation.hpp"

namespace caldermoss::imports {
namespace {

using namespace environment_fixture;
namespace ev = environment_validation;

// A name starts with a letter or an underscore, goes on with letters, digits or underscores, and
// has at most 1024 bytes. The last rows mark the edge of the secret check: the prefix followed by
// five letters is still a name, followed by eight it is not.
TEST(EnvironmentNames, OneName) {
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"_", true},
      {"a", true},
      {"_PRIVATE_KEY_2", true},
      {std::string(1024, 'A'), true},
      {std::string(1025, 'A'), false},
      {"", false},
      {"1KEY", false},
      {"MY-KEY", false},
      {"CL\xc3\xa9", false},
      {"KEY\t", false},
      // a GitHub access token's form, in any letter case, is a secret and not a name
      {"GHP_ABCDEFGH", false},
      {"ghp_abcdefgh12", false},
      {"GHP_ABCDE", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ev::key(c.name), c.accepted) << c.name;
}

// Two checks with different ideas of a repeat: keys looks at one list and ignores letter case,
// unique looks across several lists and compares the exact text.
TEST(EnvironmentNames, ListsAndRepeats) {
  std::vector<std::string> many;
  for (int i = 0; i < 501; ++i)
    many.push_back(fmt::format("KEY_{}", i));
  EXPECT_FALSE(ev::keys(many));
  // Taking one name away leaves 500, the longest list accepted; the names are all different, so
  // only the length decides.
  many.pop_back();
  EXPECT_TRUE(ev::keys(many));
  EXPECT_TRUE(ev::keys({}));
  // The same pair fails one check and passes the other, which is the difference between them.
  const std::vector<std::string> cased{"API_KEY", "api_key"};
  EXPECT_FALSE(ev::keys(cased));
  EXPECT_TRUE(ev::unique({cased}));
  // One bad name is enough to refuse the whole list, even when the others are good.
  const std::vector<std::string> bad{"API_KEY", "2KEY"};
  EXPECT_FALSE(ev::keys(bad));

  const std::vector<std::string> first{"A", "B"};
  const std::vector<std::string> second{"C", "A"};
  // A is in both lists, though neither repeats it on its own; the next line shows that the first
  // list alone passes.
  EXPECT_FALSE(ev::unique({first, second}));
  EXPECT_TRUE(ev::unique({first}));
  EXPECT_TRUE(ev::unique({}));
}

// Starts from precedence 15, the highest accepted, so the base itself tests that edge and 16 is
// the first refused. A reference may use either letter case, and the all-zero and all-F forms
// pass, but otherwise a version digit of 0 is refused.
TEST(EnvironmentNames, PickedFile) {
  expect_validity<EnvironmentFile>(
      file(1, 15),
      {
          {"precedence 16", [](auto& f) { f.precedence = 16; }, false},
          {"label of 160 bytes", [](auto& f) { f.label = std::string(160, 'l'); }, true},
          {"label of 161 bytes", [](auto& f) { f.label = std::string(161, 'l'); }, false},
          {"blank label", [](auto& f) { f.label = "   "; }, false},
          {"label with a tab", [](auto& f) { f.label = ".env\tlocal"; }, false},
          {"label naming a private path", [](auto& f) { f.label = "/home/ana/.env"; }, false},
          {"upper-case reference",
           [](auto& f) { f.file_ref = "ABCDEF01-0000-4000-8000-0000000000AB"; }, true},
          {"nil reference", [](auto& f) { f.file_ref = "00000000-0000-0000-0000-000000000000"; },
           true},
          {"max reference", [](auto& f) { f.file_ref = "FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF"; },
           true},
          {"version digit 0", [](auto& f) { f.file_ref = "00000001-0000-0000-8000-000000000001"; },
           false},
      });
}

TEST(EnvironmentForms, EnumerationsReadFromANameOrAOneMemberObject) {
  const Json base{{"key", "API_KEY"},
                  {"fileRef", ref(101)},
                  {"line", 1},
                  {"state", "found"},
                  {"comparison", "absent"}};
  // An empty optional means that reading must fail; otherwise it holds the expected value.
  const struct {
    Json classification;
    std::optional<Classification> read;
  } cases[] = {
      {"public", Classification::public_value},
      {Json{{"credential", nullptr}}, Classification::credential},
      {Json{{"credential", Json::object()}}, std::nullopt},
      {Json{{"credential", nullptr}, {"public", nullptr}}, std::nullopt},
      {Json::object(), std::nullopt},
      {"Credential", std::nullopt},
      {nullptr, std::nullopt},
      {1, std::nullopt},
  };
  for (const auto& c : cases) {
    Json value = base;
    value["classification"] = c.classification;
    auto key = read<EnvironmentKey>(value);
    // Stops on a disagreement, so that below, when a key was read, the expected value is there to
    // be compared.
    ASSERT_EQ(key.has_value(), c.read.has_value()) << c.classification.dump();
    if (key) {
      EXPECT_EQ(key->classification, *c.read);
    }
  }
  // Writing gives the plain name, never the object form that reading also takes. Each enumeration
  // here has an underscore or a full word that must match the JSON text exactly.
  EXPECT_EQ(written(EnvironmentKey{"K", ref(1), 2, Classification::global_auth,
                                   RequirementState::configured_blank, Comparison::identical}),
            (Json{{"key", "K"},
                  {"fileRef", ref(1)},
                  {"line", 2},
                  {"classification", "global_auth"},
                  {"state", "configured_blank"},
                  {"comparison", "identical"}}));
}

TEST(EnvironmentForms, RecordsReadFromAnObjectOrAnArrayOfTheirValues) {
  // Has null for the key, the one member that may be null, so the object and the array form both
  // test it.
  const Json issue{{"fileRef", ref(101)}, {"key", nullptr}, {"line", 0u}, {"code", "duplicate"}};
  const EnvironmentIssue expected{ref(101), std::nullopt, 0, ParseCode::duplicate};
  EXPECT_EQ(read<EnvironmentIssue>(issue), expected);
  EXPECT_EQ(read<EnvironmentIssue>(Json::array({ref(101), nullptr, 0u, "duplicate"})), expected);
  // The one member that may be null must still be given.
  Json no_key = issue;
  no_key.erase("key");
  // A member that the form does not know is refused and not skipped; the arrays of three and five
  // values below are the same rule for the other form.
  Json extra = issue;
  extra["column"] = 3;
  for (const Json& refused : {no_key, extra, Json::array({ref(101), nullptr, 0}),
                              Json::array({ref(101), nullptr, 0, "duplicate", 1})})
    EXPECT_FALSE(read<EnvironmentIssue>(refused)) << refused.dump();
  // Lines are whole unsigned numbers.
  for (const Json& line : {Json(-1), Json(1.5), Json("1")}) {
    Json bad = issue;
    bad["line"] = line;
    EXPECT_FALSE(read<EnvironmentIssue>(bad)) << line.dump();
  }
  // The empty key is written back as null, which reading needs, as a record without the member is
  // refused.
  EXPECT_EQ(written(expected), issue);
}

TEST(EnvironmentForms, AFileListIsWrittenCompactInItsFixedMemberOrder) {
  // The second label contains quotation marks, so the text also shows that they are escaped.
  EXPECT_EQ(files_text({file(1, 0), {ref(2), "app \"web\"", 1}}),
            R"([{"fileRef":")" + ref(101) + R"(","label":".env.1","precedence":0},)" +
                R"({"fileRef":")" + ref(2) + R"(","label":"app \"web\"","precedence":1}])");
  EXPECT_EQ(files_text({}), "[]");
}

}  // namespace
}  // namespace caldermoss::imports

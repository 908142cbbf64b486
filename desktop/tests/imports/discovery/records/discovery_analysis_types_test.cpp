/*
 * Reads analysis views from JSON, judges them and writes them back, starting from one well-formed
 * view that nested helpers build. Cases change a fresh copy of that view, and judge() passes it
 * through the reader and then through valid(). The result has three states: empty when the reader
 * refuses the shape, false when the view reads but breaks a rule, true when both steps pass. The
 * helpers repeat the baseline, source revision and analysis revision in two places each, so a case
 * that changes one copy must change the other too, unless the disagreement is what it tests.
 */
#include "imports/discovery/analysis_types/discovery_analysis_types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace analysis = caldermoss::imports::discovery_analysis_types;
using caldermoss::json::Value;

namespace {

// Forty digits is one accepted baseline length; the 64 of kDigest is the other one tested here.
// Using one constant in both the view and its analysis keeps the two baselines equal.
const std::string kSha(40, 'a');
const std::string kDigest(64, 'd');
constexpr const char* kRef = "323e4567-e89b-42d3-a456-426614174000";

// The default revision has to equal the one in accepted(): a proposal whose reference says 5 while
// its analysis says 4 is refused.
Value evidence(std::uint64_t revision = 4) {
  return Value{{"ref", kRef}, {"revision", revision}, {"digest", kDigest}};
}

// Members without a value are sent as explicit nulls or empty arrays. The id is a parameter so
// that a list can hold drafts with different ids.
Value draft(const std::string& id) {
  return Value{{"draftId", id},
               {"displayName", "Web"},
               {"kind", "web"},
               {"port", nullptr},
               {"workingDirectory", "."},
               {"setupCommands", Value::array()},
               {"startCommand", "npm start"},
               {"healthCheckPath", nullptr},
               {"basePath", nullptr},
               {"dependsOn", Value::array()},
               {"requiredKeyNames", Value::array()}};
}

Value accepted() {
  // Lists are built with Value::array because a plain braced list whose elements are all pairs
  // starting with a string would become a JSON object instead.
  return Value{
      {"sourceRevision", 2},
      {"baselineSha", kSha},
      {"summary", "A web shop"},
      {"suggestedProject", {{"name", "Shop"}, {"description", "The shop"}}},
      {"guidance", Value::array({{{"key", "tests"}, {"text", "Run npm test"}}})},
      {"notes", Value::array({"Uses Postgres"})},
      {"environmentRequirements", Value::array({{{"key", "DATABASE_URL"},
                                                 {"purpose", "Database"},
                                                 {"classification", "credential"},
                                                 {"requiredAtUse", true},
                                                 {"requiredFor", Value::array({"start"})}}})},
      {"previewDrafts", Value::array({draft("web")})},
      {"previewProposalRefs", Value::array({evidence()})},
      {"revision", 4},
      {"provenance", {{"actor", "agent"}, {"attemptRef", kRef}}},
      {"diagnostics", Value::array({{{"fieldName", "port"}, {"message", "No port found"}}})}};
}

// Source revision 2 and kSha must match the analysis, and the reference's revision 4 must match
// the analysis revision. The view's own revision, 7, is independent: a case raises it alone to the
// largest allowed value and the view stays valid.
Value view() {
  return Value{{"importRef", kRef},
               {"revision", 7},
               {"sourceRevision", 2},
               {"baselineSha", kSha},
               {"proposal", {{"reference", evidence()}, {"analysis", accepted()}}}};
}

// Builds a new view for each call, so no change leaks into the next case. An empty result means
// that the reader gave nothing to validate, which keeps a refused shape apart from a broken rule.
std::optional<bool> judge(const std::function<void(Value&)>& change) {
  Value v = view();
  change(v);
  auto read = analysis::read_analysis_view(v);
  if (!read)
    return std::nullopt;
  return read->valid();
}

struct Case {
  const char* name;
  std::function<void(Value&)> change;
  // std::nullopt expects the reader to refuse; false expects a successful read followed by a
  // failed check.
  std::optional<bool> expected;
};

// Returns a reference into v, so changes land in the view itself. Call it only while the proposal
// is an object: indexing a null JSON value turns it into an object, which would undo a case that
// had set the proposal to null.
Value& accepted_of(Value& v) {
  return v["proposal"]["analysis"];
}

TEST(AnalysisView, ChecksTheViewAndItsAnalysis) {
  const Case cases[] = {
      {"as sent", [](Value&) {}, true},
      {"no proposal, no baseline, source 0",
       [](Value& v) {
         // These three belong together. With the proposal left in place, a null baseline or a
         // source revision of 0 is refused, as the next two cases show.
         v["proposal"] = nullptr;
         v["baselineSha"] = nullptr;
         v["sourceRevision"] = 0u;
       },
       true},
      {"proposal without a baseline", [](Value& v) { v["baselineSha"] = nullptr; }, false},
      {"proposal with source 0", [](Value& v) { v["sourceRevision"] = 0u; }, false},
      {"baseline differs in case", [](Value& v) { v["baselineSha"] = std::string(40, 'A'); },
       false},
      {"baseline of 41", [](Value& v) { v["baselineSha"] = kSha + "a"; }, false},
      {"baseline with a g",
       [](Value& v) {
         // Without a proposal there is no second baseline to disagree with, so the refusal comes
         // from the g and not from a mismatch.
         v["proposal"] = nullptr;
         v["baselineSha"] = std::string(39, 'a') + "g";
       },
       false},
      {"64-digit baseline",
       [](Value& v) {
         // Both copies change together; changing the view alone would leave 64 digits here against
         // 40 in the analysis.
         v["baselineSha"] = kDigest;
         accepted_of(v)["baselineSha"] = kDigest;
       },
       true},
      {"reference revision differs", [](Value& v) { v["proposal"]["reference"]["revision"] = 5; },
       false},
      {"revision largest", [](Value& v) { v["revision"] = 9007199254740991ULL; }, true},
      {"revision past safe", [](Value& v) { v["revision"] = 9007199254740992ULL; }, false},
      {"revision 0", [](Value& v) { v["revision"] = 0u; }, false},
      // The analysis.
      {"20 drafts and 20 references",
       [](Value& v) {
         // Both lists are emptied first, so the loop leaves exactly 20 entries in each, the
         // largest accepted count, with ids web-0 to web-19.
         Value& a = accepted_of(v);
         a["previewDrafts"] = Value::array();
         a["previewProposalRefs"] = Value::array();
         for (int i = 0; i < 20; ++i) {
           a["previewDrafts"].push_back(draft("web-" + std::to_string(i)));
           a["previewProposalRefs"].push_back(evidence());
         }
       },
       true},
      {"21 drafts",
       [](Value& v) {
         // The lists already hold one entry each, so 20 more make 21. They grow in step, which
         // keeps a difference in length from being the cause of the refusal.
         Value& a = accepted_of(v);
         for (int i = 0; i < 20; ++i) {
           a["previewDrafts"].push_back(draft("web"));
           a["previewProposalRefs"].push_back(evidence());
         }
       },
       false},
      {"3 drafts and 2 references",
       [](Value& v) {
         // Three and two are both well under the limit of 20, so what fails is the unequal length
         // of the lists.
         Value& a = accepted_of(v);
         a["previewDrafts"] = Value::array({draft("a"), draft("b"), draft("c")});
         a["previewProposalRefs"] = Value::array({evidence(), evidence()});
       },
       false},
      {"draft refused", [](Value& v) { accepted_of(v)["previewDrafts"][0]["draftId"] = "A"; },
       false},
      {"reference refused",
       [](Value& v) { accepted_of(v)["previewProposalRefs"][0]["digest"] = std::string(64, 'D'); },
       false},
      {"empty diagnostics", [](Value& v) { accepted_of(v)["diagnostics"] = Value::array(); }, true},
      {"no diagnostics", [](Value& v) { accepted_of(v).erase("diagnostics"); }, true},
      {"null diagnostics", [](Value& v) { accepted_of(v)["diagnostics"] = nullptr; }, std::nullopt},
      {"no suggested project", [](Value& v) { accepted_of(v).erase("suggestedProject"); }, true},
      {"null suggested project", [](Value& v) { accepted_of(v)["suggestedProject"] = nullptr; },
       std::nullopt},
      {"suggested project without a name",
       [](Value& v) { accepted_of(v)["suggestedProject"].erase("name"); }, true},
      {"name of 121",
       [](Value& v) { accepted_of(v)["suggestedProject"]["name"] = std::string(121, 'n'); }, false},
      {"finding unclassified",
       [](Value& v) {
         // Null is an accepted answer for these two members, but classification may not be left
         // out: the next case erases it and the reader refuses. Diagnostics work the other way
         // round, where absence is fine and null is refused.
         accepted_of(v)["environmentRequirements"][0]["classification"] = nullptr;
         accepted_of(v)["environmentRequirements"][0]["requiredAtUse"] = nullptr;
       },
       true},
      {"finding without classification",
       [](Value& v) { accepted_of(v)["environmentRequirements"][0].erase("classification"); },
       std::nullopt},
      {"finding key with a digit first",
       [](Value& v) { accepted_of(v)["environmentRequirements"][0]["key"] = "1DB"; }, false},
      {"21 uses",
       [](Value& v) {
         // The vector becomes a JSON array of 21 equal strings, each the same value that passes
         // when it stands alone.
         accepted_of(v)["environmentRequirements"][0]["requiredFor"] =
             Value(std::vector<std::string>(21, "start"));
       },
       false},
      {"diagnostic message with a tab",
       [](Value& v) { accepted_of(v)["diagnostics"][0]["message"] = "no\tport"; }, false},
      {"diagnostic field of 121 bytes",
       [](Value& v) { accepted_of(v)["diagnostics"][0]["fieldName"] = std::string(121, 'f'); },
       false},
      {"diagnostic with a private path",
       [](Value& v) { accepted_of(v)["diagnostics"][0]["message"] = "see /etc/hosts"; }, false},
      {"33 diagnostics",
       [](Value& v) {
         // One entry is present already, so 32 copies of it make 33. The reference names the array
         // and not an element, so it stays valid while the array grows.
         Value& d = accepted_of(v)["diagnostics"];
         for (int i = 0; i < 32; ++i)
           d.push_back(d[0]);
       },
       false},
      {"blank summary", [](Value& v) { accepted_of(v)["summary"] = " "; }, false},
      {"101 notes",
       [](Value& v) { accepted_of(v)["notes"] = Value(std::vector<std::string>(101, "n")); },
       false},
      {"guidance key of 121",
       [](Value& v) { accepted_of(v)["guidance"][0]["key"] = std::string(121, 'k'); }, false},
      {"user actor", [](Value& v) { accepted_of(v)["provenance"]["actor"] = "user"; },
       std::nullopt},
      {"attempt not an identifier",
       [](Value& v) { accepted_of(v)["provenance"]["attemptRef"] = "attempt-1"; }, false},
      {"extra guidance member", [](Value& v) { accepted_of(v)["guidance"][0]["by"] = "agent"; },
       std::nullopt},
      {"analysis revision 0",
       [](Value& v) {
         // Both revisions go to 0 so that they still agree; otherwise the mismatch alone would
         // refuse the view.
         accepted_of(v)["revision"] = 0u;
         v["proposal"]["reference"]["revision"] = 0u;
       },
       false},
  };
  // The case name is added to a failure message, since every case fails on this same line.
  for (const auto& c : cases)
    EXPECT_EQ(judge(c.change), c.expected) << c.name;
}

TEST(AnalysisView, WritesBackWhatItRead) {
  Value sent = view();
  // Mixes two absent members with one null one, because the writer must keep these apart: absent
  // stays absent and null stays null.
  accepted_of(sent).erase("diagnostics");
  accepted_of(sent)["suggestedProject"].erase("name");
  accepted_of(sent)["environmentRequirements"][0]["classification"] = nullptr;
  auto read = analysis::read_analysis_view(sent);
  // Stops the test here on a failed read, before the empty optional would be dereferenced below.
  ASSERT_TRUE(read);
  Value written;
  analysis::write_analysis_view(*read, written);
  // Comparing the text catches an added null, a dropped member or a number written in another
  // form.
  EXPECT_EQ(written.dump(), sent.dump());

  // Cutting the opening brace off the dump and putting a new start before it gives an object with
  // "revision" twice, both times 7. Even an equal repeat must be refused, and the unchanged text
  // below shows that nothing else in it is at fault.
  const std::string repeated = R"({"revision":7,)" + view().dump().substr(1);
  EXPECT_FALSE(analysis::read_analysis_view_text(repeated));
  EXPECT_TRUE(analysis::read_analysis_view_text(view().dump()));
}

TEST(ReviewedGuidance, ChecksEachEntryInOrder) {
  using G = analysis::ReviewedGuidance;
  // An empty list is valid. Entries are filled by position, with the key first, then the text,
  // then who it came from.
  EXPECT_TRUE(analysis::valid(std::vector<G>{}));
  EXPECT_TRUE(analysis::valid(
      std::vector<G>{{"tests", "Run npm test", "agent"}, {"style", "Tabs", "user"}}));
  // The source is matched by exact case: "agent" and "user" pass, "Agent" does not.
  EXPECT_FALSE(analysis::valid(std::vector<G>{{"tests", "Run npm test", "Agent"}}));
  EXPECT_FALSE(analysis::valid(std::vector<G>{{"", "Run npm test", "user"}}));
  EXPECT_FALSE(analysis::valid(std::vector<G>{{"k", std::string(8193, 't'), "user"}}));
}

}  // namespace

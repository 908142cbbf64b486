/*
 * Fixes the JSON forms that personalization exchanges: the saved view, the notice of a change, the
 * preview of an import and the request to save. Views and previews pass two stages: the reader
 * refuses wrong members and types, then validate checks limits and whether the values fit
 * together. Values that were read are written back and compared as text, which settles member
 * order and which absent members are left out. Most tables edit or build a good value and change
 * little at a time, so a failure can be traced to one rule.
 */
#include "product/personalization/contracts/contracts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace caldermoss::personalization::contracts {
namespace {

using nlohmann::ordered_json;

// Valid as it stands and copied for each row. The null voiceMemories counts as absent and is
// missing from the written text, while the other nulls are kept.
const ordered_json kView = {
    {"status", "ready"},
    {"profile",
     {{"preferredName", nullptr},
      {"about", "I build things"},
      {"preferredLanguage", nullptr},
      {"technicalComfort", "balanced"},
      {"updatedAt", nullptr}}},
    {"useSavedPersonalization", true},
    {"learnNewMemories", false},
    {"decisionAt", nullptr},
    {"revision", 7},
    {"epoch", 2},
    {"memories",
     {{{"id", "m_1"},
       {"text", "Short answers"},
       {"source", "imported"},
       {"provider", "codex_cli"},
       {"createdAt", "c"},
       {"updatedAt", "u"}}}},
    {"voiceMemories", nullptr},
    {"pendingMemoryProposals",
     {{{"proposalId", "p-1"},
       {"text", "Forget that"},
       {"createdAt", "c"},
       {"expiresAt", "e"},
       {"action", "remove"},
       {"memoryId", "m_1"}}}},
};

// "read", "invalid" (read but refused by the check) or "unreadable".
std::string judge(const ordered_json& value) {
  // validate needs a view that has been read, so the order is fixed. It also lets a row say which
  // of the two stages must refuse it.
  auto read = read_view(value);
  if (!read)
    return "unreadable";
  return PersonalizationView::validate(*read) ? "read" : "invalid";
}

TEST(PersonalizationView, ReadsStrictlyAndWritesInItsOwnOrder) {
  auto read = read_view(kView);
  ASSERT_TRUE(read);
  EXPECT_EQ(to_json(*read).dump(),
            R"({"status":"ready","profile":{"preferredName":null,"about":"I build things",)"
            R"("preferredLanguage":null,"technicalComfort":"balanced","updatedAt":null},)"
            R"("useSavedPersonalization":true,"learnNewMemories":false,"decisionAt":null,)"
            R"("revision":7,"epoch":2,"memories":[{"id":"m_1","text":"Short answers",)"
            R"("source":"imported","provider":"codex_cli","createdAt":"c","updatedAt":"u"}],)"
            R"("pendingMemoryProposals":[{"proposalId":"p-1","text":"Forget that",)"
            R"("createdAt":"c","expiresAt":"e","action":"remove","memoryId":"m_1"}]})");

  using Edit = std::function<void(ordered_json&)>;
  // The first eight rows fail in the reader. A member that may be null must still be present, as
  // erasing decisionAt or provider shows; a proposal's memoryId is the other way round and may be
  // absent but not null. Of the later rows, the ids pass with 128 characters and fail with 129, a
  // dot or a letter outside ASCII. The blank text ends in U+2003, a space outside ASCII, which
  // counts as white space too.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](ordered_json& v) { v["newer"] = 1; }, "unreadable"},
      {[](ordered_json& v) { v.erase("decisionAt"); }, "unreadable"},
      {[](ordered_json& v) { v["profile"].erase("updatedAt"); }, "unreadable"},
      {[](ordered_json& v) { v["profile"]["mood"] = "ok"; }, "unreadable"},
      {[](ordered_json& v) { v["memories"][0].erase("provider"); }, "unreadable"},
      {[](ordered_json& v) { v["pendingMemoryProposals"][0]["memoryId"] = nullptr; }, "unreadable"},
      {[](ordered_json& v) { v["revision"] = -1; }, "unreadable"},
      {[](ordered_json& v) { v["epoch"] = 1.5; }, "unreadable"},
      {[](ordered_json& v) { v["memories"][0]["provider"] = nullptr; }, "invalid"},
      {[](ordered_json& v) { v["memories"][0]["source"] = "manual"; }, "invalid"},
      {[](ordered_json& v) {
         // Source and provider go together: a manual memory must have no provider and an imported
         // one must name it. Changing just one of the two is refused by the rows above.
         v["memories"][0]["source"] = "manual";
         v["memories"][0]["provider"] = nullptr;
       },
       "read"},
      {[](ordered_json& v) { v["memories"][0]["source"] = "learned"; }, "read"},
      {[](ordered_json& v) { v["memories"][0]["id"] = std::string(128, 'a'); }, "read"},
      {[](ordered_json& v) { v["memories"][0]["id"] = std::string(129, 'a'); }, "invalid"},
      {[](ordered_json& v) { v["memories"][0]["id"] = "m.1"; }, "invalid"},
      {[](ordered_json& v) { v["memories"][0]["id"] = "m\xc3\xa9"; }, "invalid"},
      {[](ordered_json& v) { v["memories"][0]["text"] = " \n\xe2\x80\x83"; }, "invalid"},
      {[](ordered_json& v) { v["memories"][0]["createdAt"] = std::string(65, '1'); }, "invalid"},
      {[](ordered_json& v) { v["pendingMemoryProposals"][0].erase("memoryId"); }, "invalid"},
      {[](ordered_json& v) { v["pendingMemoryProposals"][0].erase("action"); }, "invalid"},
      {[](ordered_json& v) {
         // A removal needs both action and memoryId, so either one alone is refused. With both
         // gone, it is an ordinary proposal.
         v["pendingMemoryProposals"][0].erase("action");
         v["pendingMemoryProposals"][0].erase("memoryId");
       },
       "read"},
      {[](ordered_json& v) {
         // Eight proposals are the most allowed. They are copies of one another, so repeated ids
         // are not refused here.
         auto one = v["pendingMemoryProposals"][0];
         v["pendingMemoryProposals"] = ordered_json(std::vector<ordered_json>(8, one));
       },
       "read"},
      {[](ordered_json& v) {
         auto one = v["pendingMemoryProposals"][0];
         v["pendingMemoryProposals"] = ordered_json(std::vector<ordered_json>(9, one));
       },
       "invalid"},
      {[](ordered_json& v) { v["voiceMemories"] = {"likes tea"}; }, "read"},
      {[](ordered_json& v) {
         // One blank entry is enough to refuse the whole list.
         v["voiceMemories"] = {"likes tea", " "};
       },
       "invalid"},
      {[](ordered_json& v) {
         // Voice memories can't be in use while saved personalization is off. The next row shows
         // that an empty list is still accepted.
         v["voiceMemories"] = {"likes tea"};
         v["useSavedPersonalization"] = false;
       },
       "invalid"},
      {[](ordered_json& v) {
         v["voiceMemories"] = ordered_json::array();
         v["useSavedPersonalization"] = false;
       },
       "read"},
      {[](ordered_json& v) {
         // Sixty accented letters take 120 bytes in UTF-8. That they pass shows that the limit of
         // 60 counts characters and not bytes; the next row is one letter over.
         std::string name;
         for (int i = 0; i < 60; ++i)
           name += "\xc3\xa9";
         v["profile"]["preferredName"] = name;
       },
       "read"},
      {[](ordered_json& v) { v["profile"]["preferredName"] = std::string(61, 'a'); }, "invalid"},
      {[](ordered_json& v) { v["profile"]["about"] = std::string(601, 'a'); }, "invalid"},
      {[](ordered_json& v) { v["profile"]["preferredLanguage"] = std::string(16, 'a'); }, "read"},
      {[](ordered_json& v) { v["profile"]["preferredLanguage"] = std::string(17, 'a'); },
       "invalid"},
      {[](ordered_json& v) { v["decisionAt"] = std::string(65, 't'); }, "invalid"},
      {[](ordered_json& v) {
         // A view with the status "unreadable" must have saved personalization off. The last row
         // changes the status alone and is refused.
         v["status"] = "unreadable";
         v["useSavedPersonalization"] = false;
       },
       "read"},
      {[](ordered_json& v) { v["status"] = "unreadable"; }, "invalid"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ordered_json view = kView;
    cases[i].first(view);
    // The rows have no names, so the index, counted from 0, is what identifies a failure: case 2
    // is the profile without updatedAt.
    EXPECT_EQ(judge(view), cases[i].second) << "case " << i;
  }
}

TEST(PersonalizationChange, OnlyAWellFormedChangeIsAccepted) {
  // The ids depend on the kind. "proposed" must have a proposalId and accepts a null memoryId but
  // not a real one; "saved" refuses a proposalId. "learned" is accepted with a memoryId and
  // "removed" without one. An unknown member or kind, a missing epoch or a negative revision
  // refuses the whole line.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"learned","memoryId":"m1"})",
       true},
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"removed"})", true},
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"proposed","proposalId":"p1","memoryId":null})",
       true},
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"learned","content":{}})",
       false},
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"proposed"})", false},
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"saved","proposalId":"p1"})",
       false},
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"proposed","proposalId":"p1","memoryId":"m1"})",
       false},
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"saved","memoryId":"m.1"})",
       false},
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"saved","memoryId":")" +
           std::string(129, 'm') + R"("})",
       false},
      {R"({"type":"personalization.changed","revision":-4,"epoch":1,"kind":"saved"})", false},
      {R"({"type":"personalization.changed","revision":4,"kind":"saved"})", false},
      {R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"forgot"})", false},
  };
  for (const auto& [line, accepted] : cases)
    EXPECT_EQ(parse_personalization_change(line).has_value(), accepted) << line;
  // Row 0 is one of the accepted lines, which the dereference relies on. The absent proposalId is
  // left out and not written as null.
  EXPECT_EQ(to_json(*parse_personalization_change(cases[0].first)).dump(),
            R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"learned",)"
            R"("memoryId":"m1"})");
}

TEST(PreferencePreview, ItsLimitsAreChecked) {
  // Both limits can be set separately. The ids run c.0, c.1 and so on, which shows that a
  // candidate id may hold a dot although a memory id may not.
  auto preview = [](std::size_t count, std::size_t text_bytes) {
    ordered_json candidates = ordered_json::array();
    for (std::size_t i = 0; i < count; ++i) {
      candidates.push_back({{"candidateId", "c." + std::to_string(i)},
                            {"text", std::string(text_bytes, 'x')},
                            {"sourceLabel", "AGENTS.md"}});
    }
    return ordered_json{{"previewId", "pv1"},
                        {"provider", "claude_code_cli"},
                        {"candidates", candidates},
                        {"limited", false}};
  };
  // Both stages must succeed; the short circuit keeps validate away from a preview that couldn't
  // be read.
  auto passes = [](const ordered_json& value) {
    auto read = read_preview(value);
    return read && PreferencePreview::validate(*read).has_value();
  };
  EXPECT_TRUE(passes(preview(100, 1)));
  EXPECT_FALSE(passes(preview(101, 1)));
  // 65,536 bytes is 64 KiB. The text is made of one-byte letters, so bytes and characters come to
  // the same number here.
  EXPECT_TRUE(passes(preview(1, 65536)));
  EXPECT_FALSE(passes(preview(1, 65537)));
  auto bad_id = preview(1, 1);
  bad_id["previewId"] = "pv 1";
  EXPECT_FALSE(passes(bad_id));
  auto extra = preview(1, 1);
  extra["candidates"][0]["score"] = 1;
  // Refused by the reader already, so validate isn't involved, unlike the limits above.
  EXPECT_FALSE(read_preview(extra));
}

TEST(SavePersonalizationRequest, OptionalMembersMayBeLeftOutButNeverNull) {
  // The smallest accepted request: these four members are required, and an empty list of memories
  // is enough.
  const ordered_json base = {{"expectedRevision", 3},
                             {"useSavedPersonalization", true},
                             {"learnNewMemories", false},
                             {"memories", ordered_json::array()}};
  auto read = SavePersonalizationRequest::from_json_arg(base);
  ASSERT_TRUE(read);
  // Optional members that weren't given stay out of the text, with no null in their place.
  EXPECT_EQ(to_json(*read).dump(),
            R"({"expectedRevision":3,"useSavedPersonalization":true,"learnNewMemories":false,)"
            R"("memories":[]})");

  ordered_json full = base;
  full["replaceUnreadable"] = false;
  // One profile member is enough, and its value is taken over without a check at this stage:
  // "anything" comes back unchanged.
  full["profile"] = {{"technicalComfort", "anything"}};
  full["memories"] = {{{"text", "t"}, {"importCandidateId", "c1"}}, {{"id", "m1"}, {"text", "u"}}};
  // The profile is written before the memories although it was added after them, so the order is
  // the type's own and not that of the input. Within a memory, id and importCandidateId appear
  // only where they were given.
  EXPECT_EQ(to_json(*SavePersonalizationRequest::from_json_arg(full)).dump(),
            R"({"expectedRevision":3,"useSavedPersonalization":true,"learnNewMemories":false,)"
            R"("profile":{"technicalComfort":"anything"},"memories":[{"text":"t",)"
            R"("importCandidateId":"c1"},{"id":"m1","text":"u"}],"replaceUnreadable":false})");

  using Edit = std::function<void(ordered_json&)>;
  // Null is not the same as absent: an optional member or a memory's id set to null is refused,
  // though each may be left out. A missing required member and an unknown one, at the top or
  // inside the profile, are refused as well.
  for (const Edit& edit : std::vector<Edit>{
           [](ordered_json& v) { v["profile"] = nullptr; },
           [](ordered_json& v) { v["replaceUnreadable"] = nullptr; },
           [](ordered_json& v) { v.erase("memories"); },
           [](ordered_json& v) { v["extra"] = 1; },
           [](ordered_json& v) {
             v["memories"] = {{{"text", "t"}, {"id", nullptr}}};
           },
           [](ordered_json& v) {
             v["profile"] = {{"name", "x"}};
           },
       }) {
    ordered_json args = base;
    edit(args);
    EXPECT_FALSE(SavePersonalizationRequest::from_json_arg(args)) << args.dump();
  }
}

}  // namespace
}  // namespace caldermoss::personalization::contracts

// The pages of reviewed files: the agent service vouches for the source revision, the review this
// application holds for the import gives the page.

#include "imports/workflow_commands/files/files.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "scripted_agent_service.hpp"
#include "source_fault/source_fault.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::workflow_commands::files {
namespace {

namespace fx = workflow_fixture;
namespace manager = source_copy_manager;
using fx::Json;
using source_fault::SourceFault;

constexpr const char* kNotAccepted = "The import input was not accepted.";
const std::string kInspection = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kCursor = "7b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";

// A review that answers every page with `answer` and remembers what it was asked.
class PagedReview final : public manager::ReviewHolding {
 public:
  // These four answers are fixed, which leaves page() as the part of the interface that the tests
  // steer.
  bool process_idle() override { return true; }
  std::expected<void, SourceFault> stop_process(std::chrono::nanoseconds) override { return {}; }
  bool approved() const override { return false; }
  std::optional<manager::InspectionBinding> inspection() const override { return std::nullopt; }
  std::expected<source_entry_types::SourceReviewPage, SourceFault> page(
      std::string_view inspection_ref, const std::optional<std::string>& cursor) override {
    // Noted before answering, so requests that end in a fault are recorded too. The reference is
    // copied because a string_view does not own its text.
    asked.emplace_back(std::string(inspection_ref), cursor);
    return answer;
  }

  std::expected<source_entry_types::SourceReviewPage, SourceFault> answer;
  std::vector<std::pair<std::string, std::optional<std::string>>> asked;
};

// Entries and the next cursor stay at their defaults, which the command reports as an empty list,
// complete true and nextCursor null.
source_entry_types::SourceReviewPage last_page() {
  source_entry_types::SourceReviewPage page;
  page.import_ref = fx::kImport;
  page.source_revision = 1;
  page.inspection_ref = kInspection;
  page.inventory.ref = fx::kOther;
  page.inventory.revision = 1;
  page.inventory.digest = std::string(64, 'c');
  return page;
}

// A test scripts the service with workflow(), puts the review into the import's entry with
// hold_review(), and runs the command through files(). Leaving out hold_review() is a case of its
// own.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.start_healthy());
    review_ = std::make_unique<PagedReview>();
    review_->answer = last_page();
    // hold_review() moves the review into the entry; this plain pointer goes on reaching it there,
    // and is good only while the entry keeps it.
    held_ = review_.get();
  }

  // The agent service's workflow: the import at source revision 1 unless changed.
  void workflow(const Json& reply) {
    // The reply is the whole body, so callers wrap a result in fx::envelope or pass a refusal as
    // it is. Another call changes what the next request receives.
    agent_.routes(Json::array({{{"method", "POST"},
                                {"path", "/project-imports/workflow/get"},
                                {"status", 200},
                                {"body", reply}}})
                      .dump());
  }
  // Works once per test, because the move leaves review_ empty.
  void hold_review() { (*copies_.entry(fx::kImport))->review.value = std::move(review_); }

  // The default cursor is a JSON null, which asks for the first page and reaches the review as
  // nullopt.
  static Json request(Json cursor = nullptr) {
    Json r{{"importRef", fx::kImport}, {"sourceRevision", 1}, {"inspectionRef", kInspection}};
    if (!cursor.is_discarded())
      r["cursor"] = std::move(cursor);
    return r;
  }
  std::expected<json::Value, std::string> files(const Json& arguments) {
    return files(platform::Payload::json(fx::reparse(arguments)));
  }
  std::expected<json::Value, std::string> files(const platform::Payload& payload) {
    return get_project_import_workflow_files(payload, *agent_.supervisor(), copies_);
  }
  // Counts just the workflow reads among the recorded requests; the bool adds 1 for each match.
  std::size_t sent() const {
    std::size_t n = 0;
    for (const auto& r : agent_.requests())
      n += r.contains("path") && r["path"] == "/project-imports/workflow/get";
    return n;
  }

  sidecar::testing::ScriptedAgentService agent_;
  test_support::TempDir data_;
  // Declared after data_, whose path it takes, and therefore destroyed before the directory object
  // is.
  manager::NativeCopyImports copies_{nullptr, data_.path() / "copy"};
  std::unique_ptr<PagedReview> review_;
  PagedReview* held_ = nullptr;
};

TEST_F(FilesTest, APageOfTheCurrentRevisionComesFromTheHeldReview) {
  workflow(fx::envelope(fx::reply_with_selection()));
  hold_review();

  auto first = files(request());
  ASSERT_TRUE(first) << first.error();
  const std::string text = first->dump();
  // Compared as text, so the envelope and the order of the members are part of the expectation.
  EXPECT_EQ(text,
            Json({{"ok", true},
                  {"result",
                   {{"importRef", fx::kImport},
                    {"sourceRevision", 1},
                    {"inspectionRef", kInspection},
                    {"inventory",
                     {{"ref", fx::kOther}, {"revision", 1}, {"digest", std::string(64, 'c')}}},
                    {"entries", Json::array()},
                    {"complete", true},
                    {"nextCursor", nullptr}}}})
                .dump());
  ASSERT_TRUE(files(request(kCursor)));
  using Asked = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(held_->asked,
            (std::vector<Asked>{{kInspection, std::nullopt}, {kInspection, kCursor}}));
  for (const auto& r : agent_.requests()) {
    if (r.contains("path") && r["path"] == "/project-imports/workflow/get") {
      // The service is told the import and nothing else; revision, inspection and cursor are not
      // sent to it.
      EXPECT_EQ(r["body"], Json({{"importRef", fx::kImport}}).dump());
    }
  }
}

TEST_F(FilesTest, ArgumentsOutsideTheirRulesAreRefusedBeforeAnythingIsAsked) {
  // Service and review are both ready, so a refusal has to come from the arguments.
  workflow(fx::envelope(fx::reply_with_selection()));
  hold_review();
  Json extra = request();
  extra["pageSize"] = 10;
  Json missing = request();
  missing.erase("inspectionRef");
  Json zero = request();
  zero["sourceRevision"] = 0;
  Json too_large = request();
  // This is 2 to the power of 53, one more than the largest integer JavaScript counts as exact.
  too_large["sourceRevision"] = 9007199254740992ULL;
  Json bad_ref = request();
  bad_ref["importRef"] = "import";
  for (const Json& arguments :
       {extra, missing, zero, too_large, bad_ref, request("not-a-cursor"), Json::array()}) {
    auto answer = files(arguments);
    ASSERT_FALSE(answer) << arguments.dump();
    EXPECT_EQ(answer.error(), kNotAccepted) << arguments.dump();
  }
  auto raw = files(platform::Payload::raw({'{', '}'}));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), kNotAccepted);
  EXPECT_EQ(sent(), 0u);
  EXPECT_TRUE(held_->asked.empty());
}

TEST_F(FilesTest, AnotherSourceRevisionOrACancelledImportIsNoLongerCurrent) {
  hold_review();
  Json ahead = fx::reply_with_selection();
  // The request stays at source revision 1 while the reply moves to 2. The stored source, the four
  // view parts and both selections move together, so that the reply agrees with itself and its
  // difference from the request is what decides.
  ahead["source"]["sourceRevision"] = 2;
  for (const char* part : {"exploration", "source", "sourceOptions", "analysis"})
    ahead["view"][part]["sourceRevision"] = 2;
  ahead["source"]["selection"]["selectionRevision"] = 2;
  ahead["view"]["source"]["selection"]["selectionRevision"] = 2;
  Json cancelled = fx::reply_with_selection();
  // The source revision still matches the request here; it is the cancelled status that makes the
  // page out of date.
  cancelled["view"]["status"]["status"] = "cancelled";
  cancelled["view"]["status"]["nextAction"] = "none";
  for (const Json& reply : {ahead, cancelled}) {
    workflow(fx::envelope(reply));
    auto answer = files(request());
    ASSERT_FALSE(answer) << reply.dump();
    EXPECT_EQ(answer.error(), "The file inventory is no longer current.") << reply.dump();
  }
  EXPECT_EQ(sent(), 2u) << "each reply was one the service gave";
  EXPECT_TRUE(held_->asked.empty());
}

TEST_F(FilesTest, WhatTheImportsEntryHoldsDecidesTheAnswer) {
  workflow(fx::envelope(fx::reply_with_selection()));
  // An import this application has not seen gets an empty entry.
  auto none = files(request());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Inspect the source again.");

  hold_review();
  auto entry = *copies_.entry(fx::kImport);
  {
    // The test's own thread holds the review lock during the call, so the command has to answer at
    // once; waiting for the lock here would never end. Leaving the block releases it for the next
    // request.
    std::lock_guard busy(entry->review.mutex);
    auto answer = files(request());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "The selected source is still being checked.");
  }
  held_->answer = std::unexpected(SourceFault(SourceFault::Kind::SourceChanged));
  auto fault = files(request());
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error(), SourceFault(SourceFault::Kind::SourceChanged).user_text());

  auto foreign = last_page();
  // The page names an inspection other than the one asked for, so it is not passed on.
  foreign.inspection_ref = "inspection";
  held_->answer = foreign;
  auto unconfirmed = files(request());
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "The file inventory could not be confirmed.");

  // Closing comes last, because a request made after it is answered as cancelled.
  copies_.close();
  auto closed = files(request());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "The import was cancelled.");
}

TEST_F(FilesTest, TheServicesRefusalIsTheAnswer) {
  hold_review();
  // The message comes back word for word; code and nextAction are not part of the answer.
  workflow({{"ok", false},
            {"error",
             {{"code", "not_found"},
              {"message", "The import was not found."},
              {"nextAction", "choose_source"}}}});
  auto refused = files(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The import was not found.");
  Json unreadable = fx::reply_with_selection();
  // The envelope still says ok, but the result lacks its stored source and cannot be read, which
  // gets a general text in place of a service message.
  unreadable.erase("source");
  workflow(fx::envelope(unreadable));
  auto unconfirmed = files(request());
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "Import information could not be confirmed.");
  EXPECT_TRUE(held_->asked.empty());
}

}  // namespace
}  // namespace caldermoss::imports::workflow_commands::files

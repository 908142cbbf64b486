// The runner around a provider flow: the output it opens, the cap it sets, and what is left on
// disk when the flow succeeds or fails.

#include "media/generation/runner/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "claims.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::media_generation::runner {
namespace {

namespace fs = std::filesystem;
namespace claims = test_claims;
using contracts::FailureCode;

// Runs MediaRunner against a real staging folder with a scripted flow in place of a provider. The
// fixture's run() reads the claim, takes the lease, registers the flow under the claim's operation
// and calls run_inner. The flow's body decides what is written to the StagedWriter and whether it
// fails. Tests then look at the result, the flow's call count and the files on disk. A folder can
// be leased once, so a second run in the same test needs a fresh attempt folder.
const std::string kMp3 = std::string("\xFF\xFB\x90\x64", 4) + std::string(60, 'm');

// Accepts all phase reports, so no run fails because of its host. BodyFlow ignores the context it
// is given, so any call that arrives here comes from the runner.
class NoPhases final : public PhaseSink {
 public:
  std::expected<void, MediaFailure> phase(std::string_view,
                                          const std::optional<std::string>&) override {
    return {};
  }
  std::expected<void, MediaFailure> quoted(double) override { return {}; }
  std::expected<void, MediaFailure> provider_pending(std::string_view, std::string_view,
                                                     std::string_view) override {
    return {};
  }
  std::expected<void, MediaFailure> downloading(const std::optional<std::string>&) override {
    return {};
  }
  bool checkpoint(const contracts::RetrievalCheckpoint&) override { return false; }
};

using Body = std::function<std::expected<FlowSuccess, MediaFailure>(StagedWriter&)>;

// Hands the writer to the test's closure and counts the call first, so calls stays 0 exactly when
// the runner refused before reaching the flow.
class BodyFlow final : public MediaFlow {
 public:
  explicit BodyFlow(Body body) : body_(std::move(body)) {}
  std::expected<FlowSuccess, MediaFailure> run(const AttemptContext&, AttemptState,
                                               StagedWriter& writer,
                                               const RunnerTimings&) const override {
    ++calls;
    return body_(writer);
  }
  // Mutable because run is const in the MediaFlow interface.
  mutable int calls = 0;

 private:
  Body body_;
};

class Runner : public ::testing::Test {
 protected:
  // Tests also call this by hand after removing the attempt folder, to get one without a lease or
  // an output.
  void SetUp() override { fs::create_directories(attempt_dir() / "inputs"); }
  fs::path attempt_dir() const { return dir.path() / "media-generation-staging" / claims::kId; }

  // The flow comes in as a shared pointer, so the test can still read its call count after the
  // runner and its table are gone.
  std::expected<RunSuccess, MediaFailure> run(const nlohmann::json& claim_json,
                                              std::shared_ptr<BodyFlow> flow) {
    auto claim = contracts::read_claim(claim_json.dump());
    // ASSERT needs a function that returns void, so EXPECT is used here, although the lines below
    // rely on both values being there.
    EXPECT_TRUE(claim);
    auto staging = staging::AttemptStaging::lease(dir.path(), claims::kId, "n");
    EXPECT_TRUE(staging);
    FlowTable flows;
    // The flow is registered under whatever operation the claim names, so a refusal in these tests
    // is not due to a missing flow.
    flows.set(claim->operation, flow);
    MediaRunner runner(std::move(flows));
    NoPhases host;
    contracts::SubmissionMarker marker{0};
    auto cancellation = AnalysisCancellation::create();
    contracts::ProviderCleanup cleanup = contracts::ProviderCleanup::not_applicable;
    contracts::DeliveryFacts facts;
    const AttemptContext context{*claim, "key", "1", *staging, host, marker, cancellation};
    return runner.run_inner(context, AttemptState{cleanup, facts});
  }
  // The claim gets this test's attempt folder, so its output path agrees with the folder that is
  // leased.
  nlohmann::json speech() const { return claims::speech(claims::kId, attempt_dir().string()); }

  test_support::TempDir dir;
};

// Asking for 1 GiB gives the family's cap: 134217728 bytes (128 MiB) for speech and Lyria,
// 536870912 (512 MiB) for Veo. Asking for 1000 gives 1000, so the result is the smaller of the
// two.
TEST(OutputLimit, TheModelFamilysCapUnlessTheClaimAsksForLess) {
  auto limit = [](nlohmann::json claim, std::uint64_t max) {
    claim["staging"]["maxOutputBytes"] = max;
    return output_limit(*contracts::read_claim(claim.dump()));
  };
  constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
  EXPECT_EQ(limit(claims::speech(), kGiB), 134217728u);
  EXPECT_EQ(limit(claims::lyria(), kGiB), 134217728u);
  EXPECT_EQ(limit(claims::veo(), kGiB), 536870912u);
  EXPECT_EQ(limit(claims::veo(), 1000), 1000u);
}

TEST_F(Runner, AFinishedFlowLeavesTheOutputAndAFailedOneLeavesNothing) {
  // The failure comes after the bytes are written, so there is a partial file on disk that the
  // failed run has to remove.
  auto writes = [](std::string bytes, bool fail) {
    // Captured by value, because the arguments of this factory are gone by the time the runner
    // calls the body.
    return std::make_shared<BodyFlow>(
        [bytes, fail](StagedWriter& w) -> std::expected<FlowSuccess, MediaFailure> {
          if (auto ok = w.write(bytes); !ok)
            return std::unexpected(ok.error());
          if (fail)
            return std::unexpected(MediaFailure(FailureCode::provider_failed));
          // No output is named here, so it falls to the runner to finish the writer and fill in
          // the size checked below.
          return FlowSuccess{};
        });
  };
  auto done = run(speech(), writes(kMp3, false));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->output.byte_size, kMp3.size());
  EXPECT_EQ(test_support::read_file(attempt_dir() / "output.mp3"), kMp3);

  // The first run left its lease and its output behind, and either would get the next run refused.
  fs::remove_all(attempt_dir());
  SetUp();
  EXPECT_EQ(run(speech(), writes(kMp3, true)).error().code, FailureCode::provider_failed);
  EXPECT_FALSE(fs::exists(attempt_dir() / "output.mp3"));

  fs::remove_all(attempt_dir());
  SetUp();
  // An empty body is not an output.
  EXPECT_EQ(run(speech(), writes("", false)).error().code, FailureCode::output_invalid);
  EXPECT_FALSE(fs::exists(attempt_dir() / "output.mp3"));
}

TEST_F(Runner, AnOutputAlreadyThereIsNeitherTouchedNorReplaced) {
  test_support::write_file(attempt_dir() / "output.mp3", "someone else's");
  auto flow = std::make_shared<BodyFlow>([](StagedWriter&) { return FlowSuccess{}; });
  EXPECT_EQ(run(speech(), flow).error().code, FailureCode::request_rejected);
  // The output is opened before the flow is called, so a taken path is found before any provider
  // work starts.
  EXPECT_EQ(flow->calls, 0);
  EXPECT_EQ(test_support::read_file(attempt_dir() / "output.mp3"), "someone else's");
}

// A clean-up operation has no output to make. Even with a flow registered for it, run_inner turns
// it away before opening a file or calling the flow.
TEST_F(Runner, ACleanUpClaimCreatesNothing) {
  auto claim = claims::retrieval_claim("omni_cleanup");
  // Points at this test's folder, so the check at the end looks where an output would really have
  // appeared.
  claim["staging"]["outputPath"] = (attempt_dir() / "output.mp4").string();
  auto flow = std::make_shared<BodyFlow>([](StagedWriter&) { return FlowSuccess{}; });
  EXPECT_EQ(run(claim, flow).error().code, FailureCode::request_rejected);
  EXPECT_EQ(flow->calls, 0);
  EXPECT_FALSE(fs::exists(attempt_dir() / "output.mp4"));
}

TEST_F(Runner, AFlowThatFinishesTheOutputItselfIsTakenAtItsWord) {
  auto flow =
      std::make_shared<BodyFlow>([](StagedWriter& w) -> std::expected<FlowSuccess, MediaFailure> {
        (void)w.write(kMp3);
        auto out = w.finish();
        if (!out)
          return std::unexpected(out.error());
        // The finished output is passed along with the success, and the runner reports it instead
        // of finishing the writer again.
        return FlowSuccess{{}, *out};
      });
  auto done = run(speech(), flow);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->output.mime_type, "audio/mpeg");
  EXPECT_TRUE(fs::exists(attempt_dir() / "output.mp3"));
}

}  // namespace
}  // namespace caldermoss::media_generation::runner

/*
 * Checks the receipt that is made from a grant, a launch reference and a settlement reference.
 * Each test edits the fixture's grant as JSON, has `grant_with` turn it into a real grant, and
 * compares the fields of the receipt. The grant's target decides the consumer, the channel and
 * where the launch reference goes: `policyReceiptRef` for a task provider, `executionReceiptRef`
 * for a preview.
 */
#include "imports/process/receipts/process_receipts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "../grant/grant_fixture.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::process_receipts {
namespace {

using Json = nlohmann::ordered_json;
namespace fixture = grant_fixture;

// The edited grant must still be one the parser accepts; otherwise the expectation here fails with
// the parser's message.
ProcessGrant grant_with(const std::function<void(Json&)>& change) {
  Json g = fixture::grant();
  change(g);
  // The fixture and the grant use different JSON types, so the value crosses over as text, with a
  // limit of 8 MiB (8 << 20 bytes).
  auto grant = ProcessGrant::from_json(json::parse(g.dump(), {.max_bytes = 8u << 20}).value());
  EXPECT_TRUE(grant) << grant.error().message;
  return std::move(*grant);
}

// The two references differ, so a receipt that swapped them would fail the comparisons.
const std::string kLaunch = "9c1c2d3e-4b5a-4c6d-8e7f-000000000001";
const std::string kSettlement = "9d1c2d3e-4b5a-4c6d-8e7f-000000000002";

// The last row shows that the whole name is compared: `codex_cli_extra` begins with `codex_cli`
// but still gets `claude_env_file`.
TEST(ConsumerReceipt, TheTaskProviderDecidesTheChannel) {
  const struct {
    const char* provider;
    const char* channel;
  } cases[] = {{"codex_cli", "codex_shell_policy"},
               {"claude_code_cli", "claude_env_file"},
               {"codex_cli_extra", "claude_env_file"}};
  for (const auto& c : cases) {
    auto grant = grant_with([&](Json& g) { g["target"]["provider"] = c.provider; });
    auto receipt = consumer_receipt(grant, kLaunch, kSettlement);
    ASSERT_TRUE(receipt) << c.provider;
    EXPECT_EQ(receipt->channel, c.channel) << c.provider;
    EXPECT_EQ(receipt->consumer, "task_provider");
    EXPECT_EQ(receipt->policyReceiptRef, kLaunch);
    EXPECT_EQ(receipt->executionReceiptRef, std::nullopt);
  }
}

TEST(ConsumerReceipt, CopiesTheGrantAndConfirmsTheCleanup) {
  auto grant = grant_with([](Json&) {});
  auto receipt = consumer_receipt(grant, kLaunch, kSettlement);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->jobRef, fixture::kJob);
  EXPECT_EQ(receipt->importRef, fixture::kImport);
  EXPECT_EQ(receipt->projectId, fixture::kProject);
  EXPECT_EQ(receipt->importRevision, 7u);
  EXPECT_EQ(receipt->workspaceGrantId, fixture::kWorkspaceGrant);
  EXPECT_EQ(receipt->sourceAdmission, grant.authority.sourceAdmission);
  EXPECT_EQ(receipt->target, grant.common.target);
  EXPECT_EQ(receipt->approvedKeys, grant.authority.projectEnvironment.approvedKeys);
  EXPECT_EQ(receipt->metadataRevision, grant.authority.projectEnvironment.metadataRevision);
  EXPECT_EQ(receipt->nativeGeneration, fixture::kNative);
  EXPECT_EQ(receipt->sidecarGeneration, fixture::kSidecar);
  EXPECT_EQ(receipt->settlementRef, kSettlement);
  // Neither flag is an argument of `consumer_receipt`: a receipt, once made, already states that
  // shutdown and cleanup are done.
  EXPECT_TRUE(receipt->shutdownConfirmed && receipt->cleanupConfirmed);
  EXPECT_TRUE(safe_text::uuid(receipt->receiptRef));
  EXPECT_FALSE(receipt->createdAt.empty());

  // Another receipt of the same run differs in its own reference and time only.
  auto second = consumer_receipt(grant, kLaunch, kSettlement);
  ASSERT_TRUE(second);
  // Only the reference is required to differ. The times are not compared, as two calls this close
  // may get the same one.
  EXPECT_NE(second->receiptRef, receipt->receiptRef);
  // With these two fields copied over, one comparison of the whole receipts covers all the others.
  second->receiptRef = receipt->receiptRef;
  second->createdAt = receipt->createdAt;
  EXPECT_EQ(*second, *receipt);
}

TEST(ConsumerReceipt, APreviewGetsTheDirectChannelAndNoPolicyReceipt) {
  auto grant = grant_with([](Json& g) {
    // The assignment replaces the whole target, so nothing of the task target, such as its
    // provider, is left in it.
    g["target"] = {{"kind", "preview_qa"},
                   {"attemptRef", fixture::kTask},
                   {"configurationDigest", std::string(64, 'f')},
                   {"previewId", fixture::kWorktree},
                   {"sessionRef", fixture::kActivation},
                   {"workspace", fixture::workspace()}};
    g["projectEnvironment"]["metadataRevision"] = nullptr;
    g["projectEnvironment"]["approvedKeys"] = Json::array();
  });
  auto receipt = consumer_receipt(grant, kLaunch, kSettlement);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->consumer, "preview");
  EXPECT_EQ(receipt->channel, "direct_environment");
  EXPECT_EQ(receipt->executionReceiptRef, kLaunch);
  const auto written = receipt->to_json();
  // The two empty fields are written differently: the policy reference is left out, while the
  // metadata revision stays as an explicit null.
  EXPECT_FALSE(written.contains("policyReceiptRef"));
  ASSERT_TRUE(written.contains("metadataRevision"));
  EXPECT_TRUE(written["metadataRevision"].is_null());
  // Reading the written form back must accept both the missing key and the null, and give an equal
  // receipt.
  auto back = process_types::ProcessConsumerReceipt::from_json(written);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *receipt);
}

}  // namespace
}  // namespace caldermoss::imports::process_receipts

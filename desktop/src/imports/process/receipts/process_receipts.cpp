#include "imports/process/receipts/process_receipts.hpp"

#include "imports/types/operation.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_receipts {

std::expected<ProcessConsumerReceipt, SourceFault> consumer_receipt(
    const ProcessGrant& grant, const std::string& launch_receipt_ref,
    const std::string& settlement_ref) {
  const auto& common = grant.common;
  const auto* task = std::get_if<process_types::TaskProviderTarget>(&common.target.value);
  ProcessConsumerReceipt receipt;
  auto ref = types::prepare_operation();
  if (!ref)
    return std::unexpected(SourceFault(SourceFault::Kind::DependencyUnavailable));
  receipt.receiptRef = std::move(*ref);
  receipt.jobRef = common.jobRef;
  receipt.importRef = common.importRef;
  receipt.projectId = common.projectId;
  receipt.importRevision = common.importRevision;
  receipt.workspaceGrantId = common.workspaceGrantId;
  receipt.sourceAdmission = grant.authority.sourceAdmission;
  receipt.target = common.target;
  receipt.consumer = task ? "task_provider" : "preview";
  receipt.metadataRevision = grant.authority.projectEnvironment.metadataRevision;
  receipt.approvedKeys = grant.authority.projectEnvironment.approvedKeys;
  receipt.nativeGeneration = common.nativeGeneration;
  receipt.sidecarGeneration = common.sidecarGeneration;
  if (!task)
    receipt.channel = "direct_environment";
  else
    receipt.channel = task->provider == "codex_cli" ? "codex_shell_policy" : "claude_env_file";
  if (task)
    receipt.policyReceiptRef = launch_receipt_ref;
  else
    receipt.executionReceiptRef = launch_receipt_ref;
  receipt.settlementRef = settlement_ref;
  auto created = source_fault::now();
  if (!created)
    return std::unexpected(SourceFault(SourceFault::Kind::EvidenceIncomplete));
  receipt.createdAt = std::move(*created);
  receipt.shutdownConfirmed = true;
  receipt.cleanupConfirmed = true;
  return receipt;
}

}  // namespace caldermoss::imports::process_receipts

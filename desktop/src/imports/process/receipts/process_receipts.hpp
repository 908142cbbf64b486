#pragma once

// The receipt handed to the agent service once a command that consumed a grant has ended and its
// guard confirmed the process group gone and its files removed: which grant, from which source,
// for which target, which approved keys reached it and how.

#include <expected>
#include <string>

#include "imports/process/grant/process_grant.hpp"
#include "imports/process/types/process_types.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::process_receipts {

using process_grant::ProcessGrant;
using process_types::ProcessConsumerReceipt;
using source_fault::SourceFault;

// `launch_receipt_ref` is the execution receipt drawn at launch; `settlement_ref` that of the
// guard's cleanup settlement.
std::expected<ProcessConsumerReceipt, SourceFault> consumer_receipt(
    const ProcessGrant& grant, const std::string& launch_receipt_ref,
    const std::string& settlement_ref);

}  // namespace caldermoss::imports::process_receipts

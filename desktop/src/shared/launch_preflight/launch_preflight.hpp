#pragma once

// The agent service's answer to a launch preflight: whether a preview launch, or the delivery of
// a project's environment to a task run, may go ahead.

#include <expected>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::launch_preflight {

// The only decision the service gives; anything else is an unreadable reply.
enum class LaunchAdmissionStatus { admitted };

struct LaunchAdmissionReceipt {
  LaunchAdmissionStatus status = LaunchAdmissionStatus::admitted;
};

// Replies are tiny; anything near this size is not a receipt.
inline constexpr std::size_t kMaxReceiptBytes = 64 * 1024;

// The receipt from a whole reply body: {"status": S} with no other member, or [S]. A status S is
// the string "admitted" or the object {"admitted": null}.
std::expected<LaunchAdmissionReceipt, json::ReadError> read_receipt(std::string_view body);

std::expected<LaunchAdmissionStatus, json::ReadError> read_status(const json::Value& value,
                                                                  std::string_view path = "status");

}  // namespace caldermoss::launch_preflight

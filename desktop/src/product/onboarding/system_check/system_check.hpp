#pragma once

// The agent service's report on the tools the product relies on, and the fixed set of vendor
// pages the app agrees to open for each of them.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "previews/mobile_qa/setup_records/setup_records.hpp"

namespace caldermoss::onboarding::system_check {

enum class ReadinessState : std::uint8_t { ready, degraded, missing, blocked };
inline constexpr auto kReadinessStateNames =
    named_enum::name_table<ReadinessState::blocked>({"ready", "degraded", "missing", "blocked"});
constexpr const auto& enum_names(ReadinessState) {
  return kReadinessStateNames;
}

enum class ReadinessReason : std::uint8_t {
  ready,
  browser_required,
  browser_verification_failed,
  browser_launch_failed,
  unsupported_platform,
};
inline constexpr auto kReadinessReasonNames =
    named_enum::name_table<ReadinessReason::unsupported_platform>(
        {"ready", "browser_required", "browser_verification_failed", "browser_launch_failed",
         "unsupported_platform"});
constexpr const auto& enum_names(ReadinessReason) {
  return kReadinessReasonNames;
}

using mobile_qa::setup_records::MobileSetupDetails;

struct DocumentationLink {
  std::string label;
  std::string url;
  bool recommended = false;

  bool operator==(const DocumentationLink&) const = default;
};

struct SystemCheckItem {
  std::string id;
  std::string label;
  ReadinessState state{};
  bool installed = false;
  std::optional<std::string> version;
  std::string detail;
  std::optional<std::string> repair_action;
  std::optional<std::string> docs_url;
  std::vector<DocumentationLink> docs_links;
  std::optional<ReadinessReason> readiness_reason;
  std::optional<MobileSetupDetails> mobile_setup;
  std::string checked_at;

  bool operator==(const SystemCheckItem&) const = default;
};

struct OnboardingSystemCheck {
  ReadinessState status{};
  std::vector<SystemCheckItem> items;
  std::string checked_at;
  std::optional<std::string> last_error;

  bool operator==(const OnboardingSystemCheck&) const = default;
};

// A reply body; unknown members are skipped and not kept.
std::expected<OnboardingSystemCheck, json::ReadError> read_system_check(const json::Value& value);
json::Value to_json(const OnboardingSystemCheck& check);

// What the page gets when the check could not be made: blocked, with why.
OnboardingSystemCheck blocked_system_check(std::string last_error);

inline constexpr std::string_view kUnsupportedDocsText =
    "Unsupported system dependency documentation link.";

// Only the exact pages kept for that item: no parsing, no normalising, so a link the agent
// service passes on cannot point anywhere else.
std::expected<void, std::string> validate_system_dependency_docs_url(std::string_view id,
                                                                     std::string_view url);

}  // namespace caldermoss::onboarding::system_check

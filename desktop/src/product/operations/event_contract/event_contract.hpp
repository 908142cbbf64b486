#pragma once

// The usage event contract compiled into the application: which events exist, what each carries
// and the exact form of identifiers, versions and times. Every usage event is built here and
// must pass the contract before it can be sent.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "product/operations/consent/consent.hpp"

namespace caldermoss::product_operations::event_contract {

inline constexpr std::string_view kAppVersion = "0.9.0";
inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr std::size_t kMaxEventBytes = 2048;

bool available();
bool valid_event(const json::Value& event);
bool enumerated(std::string_view enumeration, const json::Value& value);
bool valid_version(std::string_view text);
bool valid_os_version(std::string_view text);
bool same_keys(const json::Value& a, const json::Value& b);

// YYYY-MM-DDTHH:MM:SS.mmmZ with the milliseconds cut, not rounded; none before the year 1 or
// after 9999.
std::optional<std::string> canonical_timestamp(std::chrono::system_clock::time_point moment);

// A version the contract accepts from the system's version text: the text itself, the
// "11 (22631)" form as 11.22631, or, where the kernel adds a suffix ("6.1.0-18-amd64"), its
// leading numeric release.
std::optional<std::string> normalise_os_version(std::string_view text);
// The kernel release of this machine.
std::optional<std::string> system_os_version();

struct PublicContext {
  std::string app_version;
  std::string target;
  std::string os_version;
  std::string environment;

  // None without a usable operating-system version or without the contract.
  static std::optional<PublicContext> installed(std::string environment);
  static std::optional<PublicContext> from_os_text(std::optional<std::string_view> os_text,
                                                   std::string environment);
};

// The event for `name`, or none when it would not pass the contract.
std::optional<json::Value> project_event(const PublicContext& context,
                                         const consent::ConsentLease& lease, std::string_view name,
                                         const json::Value& properties,
                                         std::chrono::system_clock::time_point occurred);

}  // namespace caldermoss::product_operations::event_contract

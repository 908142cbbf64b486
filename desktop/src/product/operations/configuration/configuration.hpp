#pragma once

// The built-in product-operations configuration and the usage transport derived from it. An
// unusable configuration never stops the application: it only leaves the transport without an
// environment or a service, which keeps usage and crash reporting off and, since the environment
// is empty, leaves updates unconfigured too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::product_operations {

inline constexpr std::string_view kUnavailableLine =
    "Optional usage reporting configuration is unavailable.";

// The product-analytics project.
struct AnalyticsService {
  std::string origin;
  std::string project_id;
  std::string project_token;
  friend bool operator==(const AnalyticsService&, const AnalyticsService&) = default;
};

struct CaptureTransport {
  std::string environment;  // "production", "staging", or empty when unusable
  std::optional<AnalyticsService> service;

  // From the built-in text. Never fails; an unusable text writes kUnavailableLine to stderr.
  static CaptureTransport installed();
  // The same rules on any text, checked against `origin` as the one accepted ingestion origin.
  static CaptureTransport from_text(std::string_view text, std::string_view origin);
  friend bool operator==(const CaptureTransport&, const CaptureTransport&) = default;
};

// The built-in text and the ingestion origin it may name.
std::string_view built_in_text();
std::string_view built_in_origin();

}  // namespace caldermoss::product_operations

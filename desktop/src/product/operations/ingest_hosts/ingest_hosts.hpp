#pragma once

// The hosts that receive usage batches and crash envelopes. They are build settings; dev and
// ci builds have none and also read CALDERMOSS_TEST_PRODUCT_OPERATIONS, a JSON file naming
// local fakes and the authority that signed them:
//
//   {"analytics": "https://127.0.0.1:4431", "crash": "https://127.0.0.1:4432",
//    "caFile": "/tmp/test-authority.pem"}
//
// Without a host nothing of that kind is sent, and the reporting status says so.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::product_operations::ingest_hosts {

inline constexpr std::string_view kOverrideVariable = "CALDERMOSS_TEST_PRODUCT_OPERATIONS";

struct IngestHosts {
  // Scheme, host and port, no path.
  std::optional<std::string> analytics;
  // As above; the crash-report DSN's own host when `crash_from_dsn`.
  std::optional<std::string> crash;
  bool crash_from_dsn = false;
  outside_http::Settings http;
};

IngestHosts built_in();
std::expected<IngestHosts, std::string> with_override(IngestHosts base, std::string_view json_text);
// built_in(), or in a test build with the override the variable names laid over it (an
// unreadable override is reported on stderr and ignored).
IngestHosts from_environment();

}  // namespace caldermoss::product_operations::ingest_hosts

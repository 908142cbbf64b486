#pragma once

// Where GitHub is for an import: its web host (locators, gh's host, the review's identity) and
// its REST API host. Both are build settings; dev and ci builds also read
// CALDERMOSS_TEST_GITHUB_HOSTS, a JSON file that may replace either:
//
//   {"webHost": "127.0.0.1:4431", "apiHost": "127.0.0.1:4431"}

#include <string>
#include <string_view>

namespace caldermoss::imports::source_github_hosts {

inline constexpr std::string_view kOverrideVariable = "CALDERMOSS_TEST_GITHUB_HOSTS";

// The REST API version every request asks for.
inline constexpr std::string_view kApiVersion = "2026-03-10";

struct GithubHosts {
  std::string web_host;  // host, with a port only when it is not 443
  std::string api_host;
};

GithubHosts built_in();
// built_in(), or in a test build the override the variable names (an unreadable override is
// reported on stderr and ignored). Read on every call, so a test can point it anywhere.
GithubHosts current();

}  // namespace caldermoss::imports::source_github_hosts

/*
 * Supplies the web and REST hosts from two build settings. When the test override is compiled in,
 * each call also lays the JSON file named by the environment variable over them, taking it whole
 * or not at all; otherwise the variable is never looked at.
 */
#include "imports/source/github/hosts/source_github_hosts.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json/record.hpp"
#include "log/log.hpp"

namespace caldermoss::imports::source_github_hosts {
namespace {

#ifdef CALDERMOSS_GITHUB_TEST_OVERRIDE
bool plain_host(std::string_view host) {
  if (host.empty())
    return false;
  for (char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!ok)
      return false;
  }
  return true;
}

struct Override {
  std::optional<std::string> web_host;
  std::optional<std::string> api_host;
};
constexpr auto kOverride = json::record::fields<Override>(
    json::record::Options{.array_form = false},
    json::record::optional<json::record::Text>("webHost", &Override::web_host),
    json::record::optional<json::record::Text>("apiHost", &Override::api_host));

// Both values are checked before either is stored, so a bad apiHost also discards a good webHost.
// An absent member keeps the host already there.
bool laid_over(GithubHosts& hosts, std::string_view text) {
  auto value = json::parse(text, {.max_bytes = 4096});
  if (!value)
    return false;
  auto read = json::record::read(kOverride, *value);
  if (!read)
    return false;
  const auto& [web, api] = *read;
  if ((web && !plain_host(*web)) || (api && !plain_host(*api)))
    return false;
  if (web)
    hosts.web_host = *web;
  if (api)
    hosts.api_host = *api;
  return true;
}
#endif

}  // namespace

GithubHosts built_in() {
  return GithubHosts{CALDERMOSS_GITHUB_WEB_HOST, CALDERMOSS_GITHUB_API_HOST};
}

GithubHosts current() {
  GithubHosts hosts = built_in();
#ifdef CALDERMOSS_GITHUB_TEST_OVERRIDE
  if (const char* path = std::getenv(std::string(kOverrideVariable).c_str())) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    GithubHosts overridden = hosts;
    if (laid_over(overridden, text.str()))
      return overridden;
    log::warn("Ignoring the GitHub host override: it is not readable.");
  }
#endif
  return hosts;
}

}  // namespace caldermoss::imports::source_github_hosts

/*
 * Works out which hosts the key checks talk to. The built-in hosts come from build settings, and a
 * test build may lay a JSON file over them. That file is parsed, read strictly through kOverride
 * and merged member by member. Any fault discards the whole override, so built-in and overridden
 * hosts are never mixed because of a half-read file.
 */
#include "providers/keys/endpoints/endpoints.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json/record.hpp"
#include "log/log.hpp"

namespace caldermoss::provider_keys::endpoints {

// Positional initialisation: the order must match the fields of Endpoints, because swapping two
// hosts would still compile. The last braces leave the HTTP settings at their defaults.
Endpoints built_in() {
  return Endpoints{CALDERMOSS_OPENAI_API_BASE,     CALDERMOSS_TOGETHER_API_BASE,
                   CALDERMOSS_EXPO_API_BASE,       CALDERMOSS_GEMINI_API_BASE,
                   CALDERMOSS_HIGGSFIELD_API_BASE, {}};
}

namespace {

namespace record = json::record;

// The hosts an override may replace, each an https address.
std::expected<std::string, json::ReadError> https_host(const json::Value& value,
                                                       std::string_view path) {
  auto host = json::as_string(value, path);
  if (host && !host->starts_with("https://"))
    return std::unexpected(json::ReadError::invalid(std::string(path), "not https"));
  return host;
}

// An empty member means the file did not name it, and the base value stays.
struct Override {
  std::optional<std::string> openai;
  std::optional<std::string> together;
  std::optional<std::string> expo;
  std::optional<std::string> gemini;
  std::optional<std::string> higgsfield;
  std::optional<std::string> ca_file;
};

using Host = record::Calls<https_host>;
constexpr auto kOverride =
    record::fields<Override>(record::Options{.array_form = false, .located = true},
                             record::optional<Host>("openai", &Override::openai),
                             record::optional<Host>("together", &Override::together),
                             record::optional<Host>("expo", &Override::expo),
                             record::optional<Host>("gemini", &Override::gemini),
                             record::optional<Host>("higgsfield", &Override::higgsfield),
                             record::optional<record::Text>("caFile", &Override::ca_file));

// Checks the error kind before the path, since an unknown member or a host without https also has
// a path. Of the remaining type errors, an empty path means the top-level value itself.
std::string_view override_fault(const json::ReadError& error) {
  if (error.kind == json::ReadErrorKind::unknown_member)
    return "the endpoint override has an unknown member";
  if (error.kind == json::ReadErrorKind::invalid_value)
    return "an overridden host is not https";
  if (error.path.empty())
    return "the endpoint override is not an object";
  if (error.path == "caFile")
    return "the endpoint override's caFile is not text";
  return "the endpoint override has a host that is not text";
}

}  // namespace

std::expected<Endpoints, std::string> with_override(Endpoints base, std::string_view json_text) {
  json::ReadOptions options;
  // Limits the override to 64 * 1024 = 65536 bytes.
  options.max_bytes = 64 * 1024;
  auto value = json::parse(json_text, options);
  if (!value)
    return std::unexpected("the endpoint override is not JSON");
  auto laid = record::read(kOverride, *value);
  if (!laid)
    return std::unexpected(std::string(override_fault(laid.error())));
  // The pairs hold pointers, so the move writes into base itself. With only "openai" given,
  // base.openai changes and the other four hosts stay.
  for (auto [host, slot] :
       {std::pair{&laid->openai, &base.openai}, std::pair{&laid->together, &base.together},
        std::pair{&laid->expo, &base.expo}, std::pair{&laid->gemini, &base.gemini},
        std::pair{&laid->higgsfield, &base.higgsfield}}) {
    if (*host)
      *slot = std::move(**host);
  }
  // Only records the path; the file is not opened here.
  if (laid->ca_file)
    base.http.extra_ca_file = std::filesystem::path(*laid->ca_file);
  return base;
}

Endpoints from_environment() {
#ifdef CALDERMOSS_PROVIDER_TEST_OVERRIDE
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string.
  if (const char* path = std::getenv(std::string(kOverrideVariable).c_str())) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened leaves the text empty, which is not JSON, so it ends in the
    // warning and the built-in hosts.
    text << in.rdbuf();
    auto overridden = with_override(built_in(), text.str());
    if (overridden)
      return std::move(*overridden);
    log::warn("Ignoring the provider endpoint override: {}.", overridden.error());
  }
#endif
  return built_in();
}

}  // namespace caldermoss::provider_keys::endpoints

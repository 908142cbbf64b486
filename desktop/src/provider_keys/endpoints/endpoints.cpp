#include "provider_keys/endpoints/endpoints.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json/strict_json.hpp"
#include "log/log.hpp"

namespace caldermoss::provider_keys::endpoints {

Endpoints built_in() {
  return Endpoints{CALDERMOSS_OPENAI_API_BASE,     CALDERMOSS_TOGETHER_API_BASE,
                   CALDERMOSS_EXPO_API_BASE,       CALDERMOSS_GEMINI_API_BASE,
                   CALDERMOSS_HIGGSFIELD_API_BASE, {}};
}

std::expected<Endpoints, std::string> with_override(Endpoints base, std::string_view json_text) {
  json::ReadOptions options;
  options.max_bytes = 64 * 1024;
  auto value = json::parse(json_text, options);
  if (!value)
    return std::unexpected("the endpoint override is not JSON");
  auto reader = json::ObjectReader::over(*value, json::UnknownMembers::reject);
  if (!reader)
    return std::unexpected("the endpoint override is not an object");
  for (auto [name, slot] :
       {std::pair{"openai", &base.openai}, std::pair{"together", &base.together},
        std::pair{"expo", &base.expo}, std::pair{"gemini", &base.gemini},
        std::pair{"higgsfield", &base.higgsfield}}) {
    auto host = reader->optional_string(name);
    if (!host)
      return std::unexpected("the endpoint override has a host that is not text");
    if (*host) {
      if (!(*host)->starts_with("https://"))
        return std::unexpected("an overridden host is not https");
      *slot = std::move(**host);
    }
  }
  auto ca = reader->optional_string("caFile");
  if (!ca)
    return std::unexpected("the endpoint override's caFile is not text");
  if (*ca)
    base.http.extra_ca_file = std::filesystem::path(**ca);
  if (!reader->finish())
    return std::unexpected("the endpoint override has an unknown member");
  return base;
}

Endpoints from_environment() {
#ifdef CALDERMOSS_PROVIDER_TEST_OVERRIDE
  if (const char* path = std::getenv(std::string(kOverrideVariable).c_str())) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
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

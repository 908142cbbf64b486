#pragma once

// Opening a provider's key-management page in the default browser. The addresses are fixed;
// only the words below are accepted, exactly as written.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::provider_keys::api_key_pages {

enum class ApiKeyPageProvider : std::uint8_t { openai, higgsfield, gemini, expo };
inline constexpr auto kApiKeyPageProviderNames =
    named_enum::name_table<ApiKeyPageProvider::expo>({"openai", "higgsfield", "gemini", "expo"});
constexpr const auto& enum_names(ApiKeyPageProvider) {
  return kApiKeyPageProviderNames;
}

// The command argument: a JSON string equal to one of the words.
struct PageProvider {
  ApiKeyPageProvider value = ApiKeyPageProvider::openai;
  static std::expected<PageProvider, std::string> from_json_arg(const json::Value& value);
};

std::string_view page_address(ApiKeyPageProvider provider);
inline constexpr std::string_view kTogetherPageAddress =
    "https://api.together.xyz/settings/projects/~current/api-keys";

std::expected<json::Value, std::string> open_api_key_page(platform::Opener& opener,
                                                          PageProvider provider);
std::expected<json::Value, std::string> open_together_api_key_page(platform::Opener& opener);

}  // namespace caldermoss::provider_keys::api_key_pages

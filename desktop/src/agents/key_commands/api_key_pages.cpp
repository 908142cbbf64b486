/*
 * Turns a provider word from the page into an enum value, then into a fixed address that is handed
 * to the opener. The address is picked by a switch and not built from the argument, so text from
 * the page does not end up in the URL. Together has its own command, which takes no argument.
 */
#include "agents/key_commands/api_key_pages.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::provider_keys::api_key_pages {

std::expected<PageProvider, std::string> PageProvider::from_json_arg(const json::Value& value) {
  // Checked first because get_ref on a value that is not a string throws instead of returning an
  // error.
  if (!value.is_string())
    return std::unexpected("expected one of openai, higgsfield, gemini, expo");
  auto provider = named_enum::from_string<ApiKeyPageProvider>(value.get_ref<const std::string&>());
  if (!provider)
    return std::unexpected("expected one of openai, higgsfield, gemini, expo");
  return PageProvider{*provider};
}

std::string_view page_address(ApiKeyPageProvider provider) {
  switch (provider) {
    case ApiKeyPageProvider::openai:
      return "https://platform.openai.com/api-keys";
    case ApiKeyPageProvider::higgsfield:
      return "https://cloud.higgsfield.ai/api-keys";
    case ApiKeyPageProvider::gemini:
      return "https://aistudio.google.com/apikey";
    case ApiKeyPageProvider::expo:
      return "https://expo.dev/settings/access-tokens";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "https://platform.openai.com/api-keys";
}

std::expected<json::Value, std::string> open_api_key_page(platform::Opener& opener,
                                                          PageProvider provider) {
  // The opener's own words never reach the page.
  if (!opener.open_url(page_address(provider.value)))
    return std::unexpected("Could not open the API key page in your browser.");
  return json::Value(nullptr);
}

std::expected<json::Value, std::string> open_together_api_key_page(platform::Opener& opener) {
  if (!opener.open_url(kTogetherPageAddress))
    return std::unexpected("Could not open Together API key settings in your browser.");
  return json::Value(nullptr);
}

}  // namespace caldermoss::provider_keys::api_key_pages

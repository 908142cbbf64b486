#include "media/generation/provider_types/provider_types.hpp"

#include <fmt/format.h>

namespace caldermoss::media_generation::provider_types::detail {

json::ReadError rejected(std::string_view text, std::span<const std::string_view> names,
                         bool older_omni, std::string_view path) {
  std::string accepted;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0)
      accepted += ", ";
    accepted += names[i];
    if (older_omni && names[i] == "gemini-omni-1.2-flash")
      accepted += fmt::format(", {}", kOlderOmniName);
  }
  // The value is one of our own closed names or a typo of one: it carries no secret.
  return json::ReadError::invalid(
      std::string(path),
      fmt::format("unknown variant `{}`, expected one of {}", text.substr(0, 64), accepted));
}

}  // namespace caldermoss::media_generation::provider_types::detail

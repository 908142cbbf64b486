#pragma once

#include <string_view>

namespace caldermoss::secret_vault {

// An exact environment-variable name: 1 to 1024 bytes, an ASCII letter or underscore first, then
// ASCII letters, digits and underscores. No case folding.
bool is_environment_name(std::string_view name);

}  // namespace caldermoss::secret_vault

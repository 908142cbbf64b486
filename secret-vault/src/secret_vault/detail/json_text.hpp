#pragma once

// The exact JSON string form used inside associated data: quote, backslash and the control bytes
// escaped, everything else (DEL and non-ASCII included) copied as its UTF-8 bytes, no "\/".

#include <string>
#include <string_view>

namespace caldermoss::secret_vault::detail {

// Appends `s` as a quoted JSON string; false (and `out` unspecified) when `s` is not UTF-8.
bool append_json_string(std::string& out, std::string_view s);

}  // namespace caldermoss::secret_vault::detail

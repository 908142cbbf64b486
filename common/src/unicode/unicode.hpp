#pragma once

// Unicode normalisation and case mapping of UTF-8 text (ICU underneath), for comparing names the
// way file systems and users see them rather than byte for byte.

#include <string>
#include <string_view>

namespace caldermoss::unicode {

// Normalization Form C. Ill-formed UTF-8 sequences become U+FFFD first, so the result is always
// well-formed.
std::string nfc(std::string_view text);

// The full lower-case mapping of the root locale (one code point may become several, as U+0130
// does). Ill-formed sequences become U+FFFD.
std::string full_lower(std::string_view text);

}  // namespace caldermoss::unicode

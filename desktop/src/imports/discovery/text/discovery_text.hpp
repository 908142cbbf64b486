#pragma once

// The checks that decide whether a text from the agent service or the page may be kept or shown.
// Each answers yes or no and changes nothing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace caldermoss::imports::discovery_text {

// Free and multi-line text: at most `max_bytes` of UTF-8, blank only when allowed, TAB, LF and CR
// the only controls, and no secret token, private path outside comments and web routes, URL user
// information other than "[redacted]" or credential assignment of a literal value.
bool content(std::string_view text, std::uint64_t max_bytes, bool refuse_blank);

// A short field: at most `max_chars` code points, not blank, TAB, LF and CR the only controls.
bool field_text(std::string_view text, std::uint64_t max_chars);

// At most `max_entries` record identifiers, each in identifier form.
bool ids(std::span<const std::string> entries, std::uint64_t max_entries);

// A lower-case slug of at most 64 bytes: "web", "api-v2".
bool slug(std::string_view text);

// Length in UTF-16 code units, as the page counts it; ill-formed UTF-8 counts as too long.
std::uint64_t utf16_length(std::string_view text);

}  // namespace caldermoss::imports::discovery_text

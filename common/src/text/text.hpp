#pragma once

// UTF-8 checks and Unicode-aware trimming for text from users and outside programs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::text {

// One decoded code point and the number of bytes it took.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the well-formed UTF-8 sequence at the start of `bytes`. std::nullopt for an empty input,
// a stray continuation byte, a truncated sequence, an overlong form, a surrogate (U+D800-DFFF) or
// a value above U+10FFFF.
std::optional<Decoded> decode_first(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);
// Byte offset of the first ill-formed sequence, std::nullopt when all of it is well formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Number of code points, std::nullopt when the text is not well-formed UTF-8.
std::optional<std::size_t> code_point_count(std::string_view bytes);

// The value of a text made of ASCII digits only, at least one; std::nullopt for anything else
// (a sign, a space, an empty text) or a value past 64 bits. Header values such as a body length
// are read with it.
std::optional<std::uint64_t> decimal_u64(std::string_view digits);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space code points at the ends. Ill-formed bytes are never trimmed: trimming stops
// at them, so the result is always a substring at code point boundaries.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Control characters are the C0 range U+0000-001F, DEL U+007F and the C1 range U+0080-009F.
bool is_control(char32_t cp);

enum class Controls {
  all,                 // every control character counts
  except_tab_newline,  // tab, line feed and carriage return are allowed
};

// Whether `s` holds a control character. The check decodes UTF-8, so the C1 controls are found as
// code points (U+0085 is the two bytes C2 85); ill-formed bytes are not controls here: check them
// with is_valid_utf8.
bool contains_control(std::string_view s, Controls which = Controls::all);

// Invalid UTF-8 sequences become U+FFFD, one per offending byte.
std::string lossy_utf8(std::string_view in);

}  // namespace caldermoss::text

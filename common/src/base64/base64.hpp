#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding, no white space). Decoding is strict: a missing
// or extra "=", a character outside the alphabet or stray bits in the last character are refused.

#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);
// The decoded size of valid text, without decoding it.
std::size_t decoded_size(std::string_view text);
// The URL-safe alphabet ("-" and "_") without padding, as tokens in addresses carry it.
std::string encode_url_unpadded(std::string_view bytes);

}  // namespace caldermoss::base64

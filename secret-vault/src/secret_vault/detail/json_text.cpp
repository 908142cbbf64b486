/*
 * Checks the whole input first, then builds the quoted string in one pass over its bytes.
 */
#include "secret_vault/detail/json_text.hpp"

#include "text/text.hpp"

namespace caldermoss::secret_vault::detail {

bool append_json_string(std::string& out, std::string_view s) {
  if (!text::is_valid_utf8(s))
    return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return true;
}

}  // namespace caldermoss::secret_vault::detail

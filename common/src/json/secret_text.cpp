#include "json/secret_text.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::json {

void append_string(secret::SecretBuffer& out, std::string_view text) {
  out.append("\"");
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && c >= 0x20)
      continue;
    out.append(text.substr(plain, i - plain));
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      out.append(std::string_view(escaped, 2));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
      out.append(std::string_view(escaped, 6));
    }
    plain = i + 1;
  }
  out.append(text.substr(plain));
  out.append("\"");
}

void wipe_strings(Value& value) {
  if (value.is_string()) {
    secret::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value)
      wipe_strings(element);
  }
  value = nullptr;
}

}  // namespace caldermoss::json

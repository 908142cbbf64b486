#include "previews/environment/body.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::previews::environment::body {

SecretJson& SecretJson::raw(std::string_view text) {
  buffer_.append(text);
  return *this;
}

SecretJson& SecretJson::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  buffer_.append("\"");
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      buffer_.append("\\\"");
    } else if (c == '\\') {
      buffer_.append("\\\\");
    } else if (byte < 0x20) {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      buffer_.append(std::string_view(escaped, sizeof escaped));
    } else {
      buffer_.append(std::string_view(&c, 1));
    }
  }
  buffer_.append("\"");
  return *this;
}

SecretJson& SecretJson::key(std::string_view name, bool first) {
  if (!first)
    buffer_.append(",");
  string(name);
  buffer_.append(":");
  return *this;
}

SecretJson& SecretJson::value(const json::Value& v) {
  auto text = json::write(v);
  buffer_.append(text ? std::string_view(*text) : std::string_view("null"));
  return *this;
}

}  // namespace caldermoss::previews::environment::body

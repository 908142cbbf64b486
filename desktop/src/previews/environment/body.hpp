#pragma once

// Request bodies that carry project values or the Expo token, written straight into a buffer
// that is zeroed when released, so no plain copy of a value outlives the request.

#include <string_view>

#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::previews::environment::body {

class SecretJson {
 public:
  SecretJson& raw(std::string_view text);
  // A JSON string with the escapes JSON requires.
  SecretJson& string(std::string_view text);
  // `"name":`, preceded by a comma unless it opens its object.
  SecretJson& key(std::string_view name, bool first = false);
  // A value that holds no secret, written compactly.
  SecretJson& value(const json::Value& v);
  secret::SecretBuffer take() { return std::move(buffer_); }
  std::string_view view() const { return buffer_.reveal(); }

 private:
  secret::SecretBuffer buffer_;
};

}  // namespace caldermoss::previews::environment::body

#pragma once

// JSON text that carries secrets: written straight into a zeroed buffer, and the strings of a
// parsed value zeroed once they have been read out of it.

#include <expected>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::json {

// Appends `text` as one JSON string: quote, backslash and control bytes escaped, every other
// byte copied as it stands (the text must already be UTF-8).
void append_string(secret::SecretBuffer& out, std::string_view text);

// Appends {"name":"text",...} for named secret texts (anything with reveal()), in the map's order.
template <class Map>
void append_string_object(secret::SecretBuffer& out, const Map& values) {
  out.append("{");
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first)
      out.append(",");
    first = false;
    append_string(out, name);
    out.append(":");
    append_string(out, value.reveal());
  }
  out.append("}");
}

// `value` as JSON text (compact when `indent` is negative), written through storage that is zeroed
// whenever it is given up: the text while it grows and the writer's own buffer of escaped
// characters. The text handed back is one allocation of its final size. An invalid UTF-8
// sequence throws unless `replace_invalid` turns it into U+FFFD.
std::string dump_wiping(const Value& value, int indent = -1, bool replace_invalid = false);

// Zeroes every string value held anywhere in `value` (member names stay) and leaves it null.
void wipe_strings(Value& value);

namespace record {

// A record member that holds a secret text: read straight into a zeroed buffer. There is no
// writing it back into a plain value; records that carry one are only read.
struct SecretText {
  using type = secret::SecretString;
  static std::expected<secret::SecretString, ReadError> read(const Value& v,
                                                             std::string_view path = {});
};

}  // namespace record

}  // namespace caldermoss::json

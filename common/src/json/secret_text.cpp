#include "json/secret_text.hpp"

#include <string.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "secret/zeroing_allocator.hpp"

namespace caldermoss::json {

namespace {

// Storage that is zeroed before it goes back to the heap.
using WipingText = secret::ZeroingString;

}  // namespace

std::string dump_wiping(const Value& value, int indent, bool replace_invalid) {
  using Adapter = nlohmann::detail::output_string_adapter<char, WipingText>;
  using Serializer = nlohmann::detail::serializer<Value>;
  WipingText text;
  {
    // On the heap rather than the stack: the serializer keeps the last escaped characters in a
    // buffer of its own, which a stack frame would leave behind.
    auto serializer = std::allocate_shared<Serializer>(
        secret::Zeroing<Serializer>{},
        std::allocate_shared<Adapter>(secret::Zeroing<Adapter>{}, text), ' ',
        replace_invalid ? nlohmann::detail::error_handler_t::replace
                        : nlohmann::detail::error_handler_t::strict);
    if (indent >= 0)
      serializer->dump(value, true, false, static_cast<unsigned>(indent));
    else
      serializer->dump(value, false, false, 0);
  }
  return std::string(text.data(), text.size());
}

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

std::expected<secret::SecretString, ReadError> record::SecretText::read(const Value& v,
                                                                        std::string_view path) {
  // The text is never copied into a plain string: only the wording of a fault is borrowed.
  if (!v.is_string())
    return std::unexpected(as_string(v, path).error());
  return secret::SecretString::copy_of(v.get_ref<const std::string&>());
}

}  // namespace caldermoss::json

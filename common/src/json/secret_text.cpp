#include "json/secret_text.hpp"

#include <string.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace caldermoss::json {

namespace {

// Storage that is zeroed before it goes back to the heap.
template <class T>
struct Wiping {
  using value_type = T;
  Wiping() = default;
  template <class U>
  Wiping(const Wiping<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const Wiping&, const Wiping&) { return true; }
};

using WipingText = std::basic_string<char, std::char_traits<char>, Wiping<char>>;

}  // namespace

std::string dump_wiping(const Value& value, int indent, bool replace_invalid) {
  using Adapter = nlohmann::detail::output_string_adapter<char, WipingText>;
  using Serializer = nlohmann::detail::serializer<Value>;
  WipingText text;
  {
    // On the heap rather than the stack: the serializer keeps the last escaped characters in a
    // buffer of its own, which a stack frame would leave behind.
    auto serializer = std::allocate_shared<Serializer>(
        Wiping<Serializer>{}, std::allocate_shared<Adapter>(Wiping<Adapter>{}, text), ' ',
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

/*
 * Fetches the restyle presets over HTTP and turns the answer into a list, all or nothing. list
 * sends one GET with the key in the Authorization header, passes a 2xx body to parse, then
 * searches the parsed names for the key. Each failure ends as an empty optional, with no reason
 * given to the caller.
 */
#include "media/generation/providers/higgsfield/presets/higgsfield_presets.hpp"

#include <nlohmann/json.hpp>

#include "media/generation/providers/higgsfield/higgsfield.hpp"
#include "text/text.hpp"

namespace caldermoss::media_generation::higgsfield_presets {
namespace {

// Bytes, not characters: a name of four-byte characters is full at 25.
constexpr std::size_t kMaxNameBytes = 100;

// No C0 control and no C1 control (U+007F to U+009F, the latter two bytes in UTF-8).
bool printable(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7f)
      return false;
    // U+0085 is C2 85 and is refused; U+00A0 is C2 A0, just past the range, and passes.
    if (b == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f)
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<Style>> parse(std::string_view body) {
  json::ReadOptions options;
  // Extra members in the answer are ignored, so they do not discard the list.
  options.unknown_members = json::UnknownMembers::ignore;
  const auto doc = json::parse(body, options);
  if (!doc || !doc->is_object())
    return std::nullopt;
  const auto model = doc->find("model");
  const auto items = doc->find("items");
  if (model == doc->end() || !model->is_string() || *model != kRestyleModel ||
      items == doc->end() || !items->is_array())
    return std::nullopt;
  std::vector<Style> out;
  for (const auto& item : *items) {
    if (!item.is_object())
      return std::nullopt;
    const auto id = item.find("id");
    const auto name = item.find("name");
    if (id == item.end() || !id->is_string() || name == item.end() || !name->is_string())
      return std::nullopt;
    const auto& n = name->get_ref<const std::string&>();
    if (!higgsfield::valid_id(id->get_ref<const std::string&>()) || n.size() > kMaxNameBytes ||
        text::trim(n).empty() || !printable(n))
      return std::nullopt;
    out.push_back({id->get<std::string>(), n});
  }
  // An empty items array gives an empty list, which is distinct from the nullopt of a bad answer.
  return out;
}

std::optional<std::vector<Style>> list(const Source& source, std::string_view key) {
  outside_http::Request request;
  request.method = outside_http::Method::get;
  request.url = source.base + std::string(kPresetsPath);
  secret::SecretBuffer value = secret::SecretBuffer::copy_of("Key ");
  value.append(key);
  request.credential_header.emplace("Authorization", secret::SecretString(std::move(value)));
  request.time_limit = source.limit;
  request.max_body_bytes = kMaxAnswerBytes;
  const auto answer = outside_http::send(source.http, request);
  if (!answer || answer->status < 200 || answer->status > 299)
    return std::nullopt;
  auto styles = parse(answer->body);
  if (!styles)
    return std::nullopt;
  // An empty key is found in any name, so it would discard every list that has an entry.
  for (const auto& style : *styles) {
    if (style.name.find(key) != std::string::npos)
      return std::nullopt;
  }
  return styles;
}

json::Value to_json(const Style& style) {
  json::Value out = json::Value::object();
  out["id"] = style.id;
  out["name"] = style.name;
  return out;
}

}  // namespace caldermoss::media_generation::higgsfield_presets

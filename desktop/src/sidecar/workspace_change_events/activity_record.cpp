// The timeline entry carried by a workspace change. Reading keeps every field and checks only
// form: texts, the three closed name lists and the nested actor and target.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "sidecar/workspace_change_events/workspace_change_events.hpp"

namespace caldermoss::sidecar::workspace_change_events::detail {

namespace {

constexpr std::array<std::string_view, 10> kCategories = {
    "project", "task",      "resource", "tool",      "voice",
    "run",     "readiness", "settings", "assistant", "system"};
constexpr std::array<std::string_view, 4> kActorTypes = {"user", "system", "agent", "tool"};
constexpr std::array<std::string_view, 11> kTargetTypes = {
    "project",   "task",     "resource",         "tool",   "voice_session", "run",
    "readiness", "settings", "assistant_thread", "system", "unknown"};

enum class Kind { text, optional_text, any, category, actor, target };

struct Field {
  std::string_view name;
  Kind kind;
  bool required;
};

constexpr std::array<Field, 12> kEventFields = {{{"id", Kind::text, true},
                                                 {"projectId", Kind::optional_text, false},
                                                 {"resourceId", Kind::optional_text, false},
                                                 {"type", Kind::text, true},
                                                 {"category", Kind::category, true},
                                                 {"severity", Kind::text, true},
                                                 {"actor", Kind::actor, true},
                                                 {"action", Kind::text, true},
                                                 {"target", Kind::target, true},
                                                 {"summary", Kind::text, true},
                                                 {"timestamp", Kind::text, true},
                                                 {"metadata", Kind::any, true}}};

template <std::size_t N>
std::optional<json::Value> read_name(const json::Value& v,
                                     const std::array<std::string_view, N>& names) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::nullopt;
  }
  if (std::find(names.begin(), names.end(), name) == names.end())
    return std::nullopt;
  return json::Value(name);
}

std::optional<json::Value> read_party(const json::Value& v, bool target);

std::optional<json::Value> read_field(const json::Value& v, Kind kind) {
  switch (kind) {
    case Kind::text:
      if (!v.is_string())
        return std::nullopt;
      return v;
    case Kind::optional_text:
      if (!v.is_string() && !v.is_null())
        return std::nullopt;
      return v;
    case Kind::any:
      return json::record::sorted(v);
    case Kind::category:
      return read_name(v, kCategories);
    case Kind::actor:
      return read_party(v, false);
    case Kind::target:
      return read_party(v, true);
  }
  return std::nullopt;
}

// Reads `fields` from the object or array form into an object in field order.
template <std::size_t N>
std::optional<json::Value> read_fields(const json::Value& v, const std::array<Field, N>& fields) {
  json::Value out = json::Value::object();
  if (v.is_array()) {
    if (v.size() != N)
      return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
      auto field = read_field(v[i], fields[i].kind);
      if (!field)
        return std::nullopt;
      out[std::string(fields[i].name)] = std::move(*field);
    }
    return out;
  }
  if (!v.is_object())
    return std::nullopt;
  for (const auto& f : fields) {
    auto it = v.find(std::string(f.name));
    if (it == v.end()) {
      if (f.required)
        return std::nullopt;
      out[std::string(f.name)] = nullptr;
      continue;
    }
    auto field = read_field(*it, f.kind);
    if (!field)
      return std::nullopt;
    out[std::string(f.name)] = std::move(*field);
  }
  return out;
}

std::optional<json::Value> read_party(const json::Value& v, bool target) {
  // The type is checked against its own list below; the shape is shared.
  constexpr std::array<Field, 3> fields = {{{"type", Kind::any, true},
                                            {"id", Kind::optional_text, false},
                                            {"displayName", Kind::text, true}}};
  auto out = read_fields(v, fields);
  if (!out)
    return std::nullopt;
  // read_fields sorted the raw type value; read the name from it again.
  auto type =
      target ? read_name((*out)["type"], kTargetTypes) : read_name((*out)["type"], kActorTypes);
  if (!type)
    return std::nullopt;
  (*out)["type"] = std::move(*type);
  return out;
}

}  // namespace

std::optional<json::Value> read_activity_record(const json::Value& value) {
  return read_fields(value, kEventFields);
}

}  // namespace caldermoss::sidecar::workspace_change_events::detail

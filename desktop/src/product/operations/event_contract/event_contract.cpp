/*
 * Builds usage events and checks them against a JSON contract compiled in as text. The contract is
 * parsed on first use and kept for the life of the process; if it cannot be used, available() is
 * false and the checks that depend on it refuse their input. PublicContext holds the application
 * version, target, system version and environment, and project_event joins it with a consent lease
 * and the caller's properties. The result must pass valid_event before it is returned, so a caller
 * gets a complete, checked event or nothing.
 */
#include "product/operations/event_contract/event_contract.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "product/operations/preference_store/preference_store.hpp"
#include "rfc3339/rfc3339.hpp"

namespace caldermoss::product_operations::event_contract {

namespace {

#include "contract.inc"

// 2^53 - 1: above this, a reader that keeps JSON numbers as doubles can no longer tell
// neighbouring integers apart.
constexpr std::uint64_t kMaxSafe = 9'007'199'254'740'991ULL;

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The document, read once. Its patterns are simple enough to be matched by the functions below;
// loading still requires them to be present as texts so that a damaged document disables events.
const json::Value* contract() {
  // Initialised once even when several threads arrive together. A failure is kept too: later calls
  // return null without parsing again.
  static const std::optional<json::Value> loaded = []() -> std::optional<json::Value> {
    auto value = json::parse(kContractText);
    if (!value || !value->is_object())
      return std::nullopt;
    const auto& patterns = (*value)["patterns"];
    if (!patterns.is_object())
      return std::nullopt;
    for (const char* name : {"uuid", "version", "osVersion", "timestamp"}) {
      if (!patterns.contains(name) || !patterns[name].is_string())
        return std::nullopt;
    }
    return std::move(*value);
  }();
  return loaded ? &*loaded : nullptr;
}

// ^(0|[1-9][0-9]*)$ with a value of at most 2^53 - 1.
bool version_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0'))
    return false;
  std::uint64_t value = 0;
  for (char c : part) {
    if (!digit(c))
      return false;
    // Tests before multiplying, so value never passes the limit or wraps. With 900719925474099
    // read so far, a final 1 gives exactly 2^53 - 1 and passes, while a final 2 lowers the bound
    // to 900719925474098 and is refused.
    if (value > (kMaxSafe - static_cast<std::uint64_t>(c - '0')) / 10)
      return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool lower_uuid(const json::Value& v) {
  return v.is_string() && preference_store::valid_installation_id(v.get_ref<const std::string&>());
}

// A JSON integer (never a float) from `min` to 2^53 - 1.
bool safe_integer(const json::Value& v, std::uint64_t min) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto signed_value = v.get<std::int64_t>();
    if (signed_value < 0)
      return false;
    n = static_cast<std::uint64_t>(signed_value);
  } else {
    return false;
  }
  return n >= min && n <= kMaxSafe;
}

// A name without a branch here is refused even if the contract lists it, so a new property needs
// both an entry there and a rule here. appBytes must be at least 1, while runtimeBytes may be 0.
bool property_ok(const std::string& name, const json::Value& v) {
  if (name == "version")
    return v.is_string() && valid_version(v.get_ref<const std::string&>());
  if (name == "activity")
    return enumerated("activities", v);
  if (name == "action")
    return enumerated("actions", v);
  if (name == "stage")
    return enumerated("stages", v);
  if (name == "failure")
    return enumerated("failures", v);
  if (name == "appBytes")
    return safe_integer(v, 1);
  if (name == "runtimeBytes")
    return safe_integer(v, 0);
  return false;
}

// Parses the text and writes it back, accepting only an exact match. A valid time in another
// spelling is therefore refused: "2024-01-01T00:00:00Z" would be written with ".000" before the Z.
bool timestamp_ok(const json::Value& v) {
  if (!v.is_string())
    return false;
  const auto& text = v.get_ref<const std::string&>();
  auto moment = rfc3339::parse(text);
  if (!moment)
    return false;
  auto canonical = canonical_timestamp(*moment);
  return canonical && *canonical == text;
}

}  // namespace

bool available() {
  return contract() != nullptr;
}

// A value belongs to the enumeration only when its key maps to true; a key mapped to false or to
// anything else counts as absent.
bool enumerated(std::string_view enumeration, const json::Value& value) {
  const auto* c = contract();
  if (!c || !value.is_string())
    return false;
  const auto it = c->find(enumeration);
  if (it == c->end() || !it->is_object())
    return false;
  const auto member = it->find(value.get_ref<const std::string&>());
  return member != it->end() && member->is_boolean() && member->get<bool>();
}

bool valid_version(std::string_view text) {
  if (text.size() > 64 || !available())
    return false;
  const auto first = text.find('.');
  if (first == std::string_view::npos)
    return false;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos)
    return false;
  return version_number(text.substr(0, first)) &&
         version_number(text.substr(first + 1, second - first - 1)) &&
         version_number(text.substr(second + 1));
}

// Two to four groups of digits. Unlike valid_version, this allows leading zeros and sets no limit
// on a single number beyond the 64 characters of the whole text. An empty group, as in "6..1" or
// "6.1.", is refused.
bool valid_os_version(std::string_view text) {
  if (text.size() > 64 || !available())
    return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('.', start);
    const auto part = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty())
      return false;
    for (char c : part) {
      if (!digit(c))
        return false;
    }
    ++parts;
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return parts >= 2 && parts <= 4;
}

// Keys within an object are unique, so with equal sizes a check in one direction is enough. The
// values are not compared.
bool same_keys(const json::Value& a, const json::Value& b) {
  if (!a.is_object() || !b.is_object() || a.size() != b.size())
    return false;
  for (const auto& [key, _] : a.items()) {
    if (!b.contains(key))
      return false;
  }
  return true;
}

std::optional<std::string> canonical_timestamp(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, which keeps the time of day from going
  // negative: one millisecond before the epoch becomes 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(moment);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  if (ymd.year() < year{1} || ymd.year() > year{9999})
    return std::nullopt;
  const hh_mm_ss time{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

bool valid_event(const json::Value& e) {
  const auto* c = contract();
  if (!c || !e.is_object())
    return false;
  const auto& common = (*c)["commonExample"];
  // The three extra members are event, surface and properties. Provided the common part does not
  // list those itself, the exact count together with the key checks below leaves no room for an
  // unexpected member.
  if (!common.is_object() || e.size() != common.size() + 3)
    return false;
  for (const auto& [key, _] : common.items()) {
    if (!e.contains(key))
      return false;
  }
  if (!e.contains("event") || !e.contains("surface") || !e.contains("properties"))
    return false;
  // The integer test comes first because the JSON comparison alone would also accept 1.0 as equal
  // to 1. The lookups from here on rely on the loop above having found the common keys.
  if (!safe_integer(e["schemaVersion"], 1) || e["schemaVersion"] != 1)
    return false;
  if (!safe_integer(e["consentRevision"], 1))
    return false;
  if (!lower_uuid(e["eventId"]) || !lower_uuid(e["installationId"]))
    return false;
  if (!e["appVersion"].is_string() || !valid_version(e["appVersion"].get_ref<const std::string&>()))
    return false;
  if (!e["osVersion"].is_string() ||
      !valid_os_version(e["osVersion"].get_ref<const std::string&>()))
    return false;
  if (!enumerated("targets", e["target"]) || !enumerated("environments", e["environment"]))
    return false;
  if (!timestamp_ok(e["timestamp"]))
    return false;
  const auto& events = (*c)["events"];
  if (!e["event"].is_string() || !events.is_object())
    return false;
  const auto entry = events.find(e["event"].get_ref<const std::string&>());
  if (entry == events.end() || !entry->is_object() || !entry->contains("properties") ||
      !entry->contains("surface"))
    return false;
  const auto& properties = e["properties"];
  if (!properties.is_object() || !(*entry)["properties"].is_object())
    return false;
  // The contract entry fixes the surface and the exact set of property names; its property values
  // are not compared, since property_ok judges the values.
  if (e["surface"] != (*entry)["surface"] || !same_keys(properties, (*entry)["properties"]))
    return false;
  for (const auto& [name, value] : properties.items()) {
    if (!property_ok(name, value))
      return false;
  }
  // The limit applies to the bytes of the written JSON, not to a count of characters or members.
  // An event that cannot be written is refused as well.
  auto text = json::write(e);
  return text && text->size() <= kMaxEventBytes;
}

// Tries the three forms in order, and each result has to pass valid_os_version.
std::optional<std::string> normalise_os_version(std::string_view text) {
  if (valid_os_version(text))
    return std::string(text);
  if (!text.empty() && text.back() == ')') {
    const auto inner = text.substr(0, text.size() - 1);
    const auto open = inner.find(" (");
    if (open != std::string_view::npos) {
      const auto before = inner.substr(0, open), after = inner.substr(open + 2);
      const auto digits = [](std::string_view s) {
        for (char ch : s) {
          if (!digit(ch))
            return false;
        }
        return true;
      };
      // Empty halves pass this digit test but fail the version check: "11 ()" gives "11.", which
      // has an empty last group.
      if (digits(before) && digits(after)) {
        std::string candidate = fmt::format("{}.{}", before, after);
        if (valid_os_version(candidate))
          return candidate;
      }
    }
  }
  // A kernel release such as "6.1.0-18-amd64": its numeric prefix.
  std::size_t end = 0;
  while (end < text.size() && (digit(text[end]) || text[end] == '.'))
    ++end;
  auto prefix = text.substr(0, end);
  while (!prefix.empty() && prefix.back() == '.')
    prefix.remove_suffix(1);
  // Requires that something follows the prefix. A text made only of digits and dots was already
  // refused as a whole, and trimming must not let it through: "6.1." gives none, while "6.1.-rc"
  // gives "6.1".
  if (end < text.size() && valid_os_version(prefix))
    return std::string(prefix);
  return std::nullopt;
}

std::optional<std::string> system_os_version() {
  struct utsname info {};
  if (::uname(&info) != 0)
    return std::nullopt;
  return std::string(info.release);
}

std::optional<PublicContext> PublicContext::from_os_text(std::optional<std::string_view> os_text,
                                                         std::string environment) {
  if (!os_text || !available())
    return std::nullopt;
  auto os = normalise_os_version(*os_text);
  if (!os)
    return std::nullopt;
  return PublicContext{std::string(kAppVersion), std::string(kTarget), std::move(*os),
                       std::move(environment)};
}

std::optional<PublicContext> PublicContext::installed(std::string environment) {
  const auto text = system_os_version();
  // The view points into text, which stays alive until from_os_text has made its own string.
  return from_os_text(text ? std::optional<std::string_view>(*text) : std::nullopt,
                      std::move(environment));
}

std::optional<json::Value> project_event(const PublicContext& context,
                                         const consent::ConsentLease& lease, std::string_view name,
                                         const json::Value& properties,
                                         std::chrono::system_clock::time_point occurred) {
  // Any other name falls to "native", including one the contract does not know; valid_event then
  // refuses that one because it has no entry under events.
  const char* surface = name == "first_useful_task"     ? "sidecar"
                        : name == "foreground_activity" ? "renderer"
                                                        : "native";
  auto id = preference_store::installation_id();  // the same form: a fresh version-4 UUID
  auto timestamp = canonical_timestamp(occurred);
  // A lease without an installation id yields no event, as does a time outside the years 1 to
  // 9999.
  if (!id || !timestamp || !lease.snapshot().installation_id)
    return std::nullopt;
  json::Value event = json::Value::object();
  event["schemaVersion"] = 1;
  event["eventId"] = *id;
  event["timestamp"] = *timestamp;
  event["consentRevision"] = lease.revision();
  event["installationId"] = *lease.snapshot().installation_id;
  event["appVersion"] = context.app_version;
  event["target"] = context.target;
  event["osVersion"] = context.os_version;
  event["environment"] = context.environment;
  event["surface"] = surface;
  event["event"] = std::string(name);
  event["properties"] = properties;
  // Caller-supplied properties are copied in unchecked above, so this is where wrong names or
  // values stop the event. A consent revision of 0 is refused here too.
  if (!valid_event(event))
    return std::nullopt;
  return event;
}

}  // namespace caldermoss::product_operations::event_contract

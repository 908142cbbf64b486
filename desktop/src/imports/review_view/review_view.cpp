/*
 * Holds a review record as raw JSON, checks it, and gives typed access to a few of its members.
 * Wrapping and checking are separate steps: read() takes an object whatever its members are, and
 * record_valid() judges the record with the installed check or, if there is none, with the shape
 * check here. The accessors therefore bear missing or mistyped members and answer with an empty
 * value instead of failing.
 */
#include "imports/review_view/review_view.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::review_view {
namespace {

// 2^53 - 1, the top of the range in which a double, and so a JavaScript number, holds every
// integer exactly.
constexpr std::uint64_t kMaxRevision = 9007199254740991ULL;

// A function-local static is built on first use, so a check can be installed even while other
// files' globals are still being initialised.
std::mutex& check_mutex() {
  static std::mutex m;
  return m;
}
// Touch this only with check_mutex() held. An empty function means that no check was installed,
// and record_valid() then falls back to shape_valid().
RecordCheck& installed() {
  static RecordCheck check;
  return check;
}

// Used twice: shape_valid() refuses names outside this list, and write() inserts members in this
// order.
constexpr std::string_view kMembers[] = {
    "importRef",           "revision",   "sourceRevision", "inspection", "review",
    "reviewedDestination", "canInspect", "canApprove",     "canAcquire", "destinationReserved"};

bool shape_valid(const json::Value& v) {
  if (!v.is_object())
    return false;
  for (const auto& [name, _] : v.items()) {
    bool known = false;
    for (std::string_view m : kMembers)
      known = known || m == name;
    if (!known)
      return false;
  }
  // contains() has to come first in these helpers, because operator[] on a const JSON object must
  // not be given a missing key.
  const auto text = [&](const char* n) { return v.contains(n) && v[n].is_string(); };
  // Parsed values such as -1 or 3.0 are not unsigned numbers and are refused here, which makes the
  // later get<std::uint64_t>() exact.
  const auto count = [&](const char* n) { return v.contains(n) && v[n].is_number_unsigned(); };
  const auto flag = [&](const char* n) { return v.contains(n) && v[n].is_boolean(); };
  const auto nullable_object = [&](const char* n) {
    return v.contains(n) && (v[n].is_null() || v[n].is_object());
  };
  if (!text("importRef") || !safe_text::uuid(v["importRef"].get<std::string>()) ||
      !count("revision") || !count("sourceRevision") || !nullable_object("inspection") ||
      !nullable_object("review") || !flag("canInspect") || !flag("canApprove") ||
      !flag("canAcquire") || !flag("destinationReserved"))
    return false;
  // The one member that may be left out; absent and null are both accepted.
  if (v.contains("reviewedDestination") && !v["reviewedDestination"].is_null() &&
      !v["reviewedDestination"].is_object())
    return false;
  // A record's revision starts at 1, while sourceRevision may be 0, a case with rules of its own
  // below.
  const auto revision = v["revision"].get<std::uint64_t>();
  if (revision == 0 || revision > kMaxRevision ||
      v["sourceRevision"].get<std::uint64_t>() > kMaxRevision)
    return false;
  // A review needs the inspection it rests on; an inspection without a review is fine.
  if (!v["review"].is_null() && v["inspection"].is_null())
    return false;
  // At source revision 0 there can be no inspection and no capability. With the rule above, that
  // excludes a review too. destinationReserved is not restricted.
  if (v["sourceRevision"].get<std::uint64_t>() == 0 &&
      (!v["inspection"].is_null() || v["canInspect"].get<bool>() || v["canApprove"].get<bool>() ||
       v["canAcquire"].get<bool>()))
    return false;
  return true;
}

}  // namespace

void set_record_check(RecordCheck check) {
  std::lock_guard lock(check_mutex());
  installed() = std::move(check);
}

bool record_valid(const json::Value& value) {
  // The check is copied under the lock and called after its release, so a slow check does not hold
  // up other threads and one that calls set_record_check() cannot deadlock.
  RecordCheck check;
  {
    std::lock_guard lock(check_mutex());
    check = installed();
  }
  return check ? check(value) : shape_valid(value);
}

std::expected<ReviewOptions, json::ReadError> ReviewOptions::read(const json::Value& value,
                                                                  std::string_view path) {
  if (!value.is_object())
    return std::unexpected(
        json::ReadError{json::ReadErrorKind::wrong_type, "expected an object", std::string(path)});
  return ReviewOptions(value);
}

json::Value ReviewOptions::write() const {
  json::Value out = json::Value::object();
  for (std::string_view name : kMembers) {
    const auto it = value_.find(std::string(name));
    if (it != value_.end())
      out[std::string(name)] = *it;
  }
  // Anything else was refused by the record's check before the value got here.
  for (const auto& [name, member] : value_.items()) {
    if (!out.contains(name))
      out[name] = member;
  }
  return out;
}

std::string ReviewOptions::import_ref() const {
  const auto it = value_.find("importRef");
  return it != value_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives 0 for a missing or mistyped member, a value that shape_valid() refuses as a real revision.
std::uint64_t ReviewOptions::revision() const {
  const auto it = value_.find("revision");
  return it != value_.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Here 0 is ambiguous: it can be the stored value or stand for a missing member.
std::uint64_t ReviewOptions::source_revision() const {
  const auto it = value_.find("sourceRevision");
  return it != value_.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

const json::Value* ReviewOptions::inspection() const {
  const auto it = value_.find("inspection");
  return it != value_.end() && it->is_object() ? &*it : nullptr;
}

bool ReviewOptions::has_review() const {
  const auto it = value_.find("review");
  return it != value_.end() && it->is_object();
}

// A missing or non-boolean member counts as off, so a capability has to be granted by an explicit
// true.
bool ReviewOptions::flag(std::string_view name) const {
  const auto it = value_.find(std::string(name));
  return it != value_.end() && it->is_boolean() && it->get<bool>();
}

// A missing member is not added, so the record keeps its set of members.
void ReviewOptions::clear_flag(std::string_view name) {
  const auto it = value_.find(std::string(name));
  if (it != value_.end() && it->is_boolean())
    *it = false;
}

}  // namespace caldermoss::imports::review_view

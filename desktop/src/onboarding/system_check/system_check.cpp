/*
 * Turns onboarding system-check records from JSON into typed values and back, and decides which
 * documentation addresses may be used for a dependency. Reading runs top down: read_system_check
 * hands each element of "items" to read_item, which hands each link to read_link, and the first
 * member that fails ends the whole read with its error. Writing mirrors this through to_json and
 * item_json, so a key renamed on one side must be renamed on the other. The address check stands
 * apart from both: it compares against fixed lists chosen by the dependency's id and does not look
 * at the links inside a record.
 */
#include "onboarding/system_check/system_check.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"

namespace caldermoss::onboarding::system_check {
namespace {

namespace forms = project_tasks::record_forms;

// An empty optional is written as an explicit null, so the key stays in the output. Both arms of
// the conditional have to be json::Value, as the operator needs one common type.
template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Takes any enum that named_enum knows, so it serves both ReadinessState and ReadinessReason, and
// returns an owned string.
std::string name_of(auto value) {
  return std::string(named_enum::to_string(value));
}

// Fixes one policy for the whole record: members this code does not know are ignored, so a sender
// can add keys without breaking the read. The path says where the value sits in the document, and
// is empty for the root.
std::expected<json::ObjectReader, json::ReadError> object_at(const json::Value& value,
                                                             std::string_view path) {
  return json::ObjectReader::over(value, json::UnknownMembers::ignore, std::string(path));
}

std::expected<DocumentationLink, json::ReadError> read_link(const json::Value& value,
                                                            std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  DocumentationLink out;
  CALDERMOSS_TRY_ASSIGN(out.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(out.url, r.string("url"));
  CALDERMOSS_TRY_ASSIGN(out.recommended, r.boolean("recommended"));
  return out;
}

// Members are read one after another into a default-constructed item that is returned only when
// all of them were accepted, so callers never see a half-filled one. Those read through an
// "optional" helper may be missing; the others are required.
std::expected<SystemCheckItem, json::ReadError> read_item(const json::Value& value,
                                                          std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  SystemCheckItem out;
  CALDERMOSS_TRY_ASSIGN(out.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(out.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(out.state, forms::enum_member<ReadinessState>(r, "state"));
  CALDERMOSS_TRY_ASSIGN(out.installed, r.boolean("installed"));
  CALDERMOSS_TRY_ASSIGN(out.version, r.optional_string("version"));
  CALDERMOSS_TRY_ASSIGN(out.detail, r.string("detail"));
  CALDERMOSS_TRY_ASSIGN(out.repair_action, r.optional_string("repairAction"));
  CALDERMOSS_TRY_ASSIGN(out.docs_url, r.optional_string("docsUrl"));
  // Absent reads as no links; null is refused.
  CALDERMOSS_TRY_ASSIGN(out.docs_links,
                        forms::defaulted_list_member<DocumentationLink>(r, "docsLinks", read_link));
  CALDERMOSS_TRY_ASSIGN(out.readiness_reason,
                        forms::optional_enum_member<ReadinessReason>(r, "readinessReason"));
  // Receives the optional value itself rather than a reader, so the mobile reader decides what a
  // missing member means.
  CALDERMOSS_TRY_ASSIGN(out.mobile_setup,
                        mobile_qa::setup_records::read_mobile_setup(r.optional_value("mobileSetup"),
                                                                    r.member_path("mobileSetup")));
  CALDERMOSS_TRY_ASSIGN(out.checked_at, r.string("checkedAt"));
  return out;
}

// Links are built first and then moved in, so "docsLinks" is an array even when the item has none;
// it never becomes null.
json::Value item_json(const SystemCheckItem& item) {
  json::Value links = json::Value::array();
  for (const auto& link : item.docs_links) {
    json::Value one = json::Value::object();
    one["label"] = link.label;
    one["url"] = link.url;
    one["recommended"] = link.recommended;
    links.push_back(std::move(one));
  }
  json::Value out = json::Value::object();
  out["id"] = item.id;
  out["label"] = item.label;
  out["state"] = name_of(item.state);
  out["installed"] = item.installed;
  out["version"] = or_null(item.version);
  out["detail"] = item.detail;
  out["repairAction"] = or_null(item.repair_action);
  out["docsUrl"] = or_null(item.docs_url);
  out["docsLinks"] = std::move(links);
  out["readinessReason"] =
      item.readiness_reason ? json::Value(name_of(*item.readiness_reason)) : json::Value(nullptr);
  // Unlike the nullable members above, this key is left out altogether when there is no value.
  if (item.mobile_setup)
    out["mobileSetup"] = mobile_qa::setup_records::to_json(*item.mobile_setup);
  out["checkedAt"] = item.checked_at;
  return out;
}

constexpr std::array<std::string_view, 2> kBrowserPages = {
    "https://www.microsoft.com/edge/download",
    "https://www.google.com/chrome/",
};

// The second address is split over two adjacent literals that the compiler joins, so fourteen
// literals make thirteen entries. A comma lost elsewhere would join two addresses in the same way
// and leave the last entry an empty view.
constexpr std::array<std::string_view, 13> kMobilePages = {
    "https://developer.apple.com/xcode/",
    "https://developer.apple.com/documentation/xcode/"
    "downloading-and-installing-additional-xcode-components",
    "https://developer.apple.com/programs/enroll/",
    "https://developer.android.com/studio",
    "https://developer.android.com/studio/intro/update",
    "https://developer.android.com/studio/run/managing-avds",
    "https://developer.android.com/tools/sdkmanager",
    "https://adoptium.net/temurin/releases/",
    "https://docs.expo.dev/get-started/expo-go/",
    "https://docs.expo.dev/build/internal-distribution/",
    "https://docs.expo.dev/develop/development-builds/introduction/",
    "https://guides.cocoapods.org/using/getting-started.html",
    "https://maestro.mobile.dev/getting-started/installing-maestro",
};

constexpr std::array<std::string_view, 4> kGitPages = {
    "https://git-scm.com/book/en/v2/Getting-Started-Installing-Git",
    "https://git-scm.com/download/linux",
    "https://git-scm.com/download/mac",
    "https://git-scm.com/download/win",
};

// The span points into constant arrays with static lifetime, so it may be kept after the call. An
// unknown id gives an empty span.
std::span<const std::string_view> pages_for(std::string_view id) {
  if (id == "browser_qa")
    return kBrowserPages;
  if (id == "mobile_qa")
    return kMobilePages;
  if (id == "git")
    return kGitPages;
  return {};
}

}  // namespace

std::expected<OnboardingSystemCheck, json::ReadError> read_system_check(const json::Value& value) {
  CALDERMOSS_TRY(r, object_at(value, ""));
  OnboardingSystemCheck out;
  CALDERMOSS_TRY_ASSIGN(out.status, forms::enum_member<ReadinessState>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.items, forms::list_member<SystemCheckItem>(r, "items", read_item));
  CALDERMOSS_TRY_ASSIGN(out.checked_at, r.string("checkedAt"));
  CALDERMOSS_TRY_ASSIGN(out.last_error, r.optional_string("lastError"));
  return out;
}

json::Value to_json(const OnboardingSystemCheck& check) {
  json::Value items = json::Value::array();
  for (const auto& item : check.items)
    items.push_back(item_json(item));
  json::Value out = json::Value::object();
  out["status"] = name_of(check.status);
  out["items"] = std::move(items);
  out["checkedAt"] = check.checked_at;
  out["lastError"] = or_null(check.last_error);
  return out;
}

// Builds a result without any JSON to read: the status is blocked, the error text is stored, and
// items and checked_at keep their default values.
OnboardingSystemCheck blocked_system_check(std::string last_error) {
  OnboardingSystemCheck out;
  out.status = ReadinessState::blocked;
  out.last_error = std::move(last_error);
  return out;
}

std::expected<void, std::string> validate_system_dependency_docs_url(std::string_view id,
                                                                     std::string_view url) {
  for (std::string_view page : pages_for(id)) {
    if (page == url)
      return {};
  }
  return std::unexpected(std::string(kUnsupportedDocsText));
}

}  // namespace caldermoss::onboarding::system_check

/*
 * Converts the readiness report between JSON and its structs, and decides which documentation
 * pages may be opened for an item. Three nested field tables serve both directions: the report's
 * table holds the item's, which holds the link's, so one read or write walks the whole tree. The
 * page check stands apart from the report: it compares against lists compiled in here, not against
 * the links a report carried. No state is kept between calls.
 */
#include "product/onboarding/system_check/system_check.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::onboarding::system_check {
namespace {

namespace record = json::record;
using record::Enum;
using record::or_null;
using record::required;
using record::Text;

// Reply records skip members they do not name and come as objects only.
constexpr record::Options kReply{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

// A check item's mobile set-up, read and written by its own module.
struct MobileSetup {
  using type = MobileSetupDetails;
  // The called reader can answer in three ways: an error, an empty optional or a value. The macro
  // passes its error on unchanged, and the empty optional becomes a wrong_type error carrying the
  // same path.
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(details, mobile_qa::setup_records::read_mobile_setup(&v, std::string(path)));
    // Must stay ahead of the dereference below, which is undefined on an empty optional.
    if (!details)
      return std::unexpected(json::ReadError{json::ReadErrorKind::wrong_type,
                                             "null is not accepted", std::string(path)});
    return std::move(*details);
  }
  static void write(const type& details, json::Value& out) {
    out = mobile_qa::setup_records::to_json(details);
  }
};

// The tables have to stay in this order, as kLink is a template argument in kItem and kItem is one
// in kCheck.
constexpr auto kLink = record::fields<DocumentationLink>(
    kReply, required<Text>("label", &DocumentationLink::label),
    required<Text>("url", &DocumentationLink::url),
    required<record::Bool>("recommended", &DocumentationLink::recommended));

using Item = SystemCheckItem;
// A struct field without a row here is neither read nor written. On writing, an empty or_null
// member such as version comes out as null, while an empty mobileSetup is left out of the object.
constexpr auto kItem = record::fields<Item>(
    kReply, required<Text>("id", &Item::id), required<Text>("label", &Item::label),
    required<Enum<ReadinessState>>("state", &Item::state),
    required<record::Bool>("installed", &Item::installed), or_null<Text>("version", &Item::version),
    required<Text>("detail", &Item::detail), or_null<Text>("repairAction", &Item::repair_action),
    or_null<Text>("docsUrl", &Item::docs_url),
    // Absent reads as no links; null is refused.
    record::defaulted<record::List<record::Of<kLink>>>("docsLinks", &Item::docs_links),
    or_null<Enum<ReadinessReason>>("readinessReason", &Item::readiness_reason),
    record::optional<MobileSetup>("mobileSetup", &Item::mobile_setup),
    required<Text>("checkedAt", &Item::checked_at));

using Check = OnboardingSystemCheck;
constexpr auto kCheck =
    record::fields<Check>(kReply, required<Enum<ReadinessState>>("status", &Check::status),
                          required<record::List<record::Of<kItem>>>("items", &Check::items),
                          required<Text>("checkedAt", &Check::checked_at),
                          or_null<Text>("lastError", &Check::last_error));

constexpr std::array<std::string_view, 2> kBrowserPages = {
    "https://www.microsoft.com/edge/download",
    "https://www.google.com/chrome/",
};

// The second entry is two adjacent literals that the compiler joins into one address. The count is
// spelled out, so one entry too many fails to compile, but one too few leaves an empty string at
// the end, which an empty link would equal. Change the count together with the list.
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

// The span points into arrays with static storage, so callers may hold it without copying.
std::span<const std::string_view> pages_for(std::string_view id) {
  if (id == "browser_qa")
    return kBrowserPages;
  if (id == "mobile_qa")
    return kMobilePages;
  if (id == "git")
    return kGitPages;
  // An id without a list gets an empty span, so the caller's loop finds nothing and every link for
  // that id is refused.
  return {};
}

}  // namespace

// The status is taken as sent; the table does not compare it with the states of the items.
std::expected<OnboardingSystemCheck, json::ReadError> read_system_check(const json::Value& value) {
  return record::read(kCheck, value);
}

json::Value to_json(const OnboardingSystemCheck& check) {
  return record::write(kCheck, check);
}

// Items stay empty and checked_at stays an empty string, so the written checkedAt is "" and not
// null.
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

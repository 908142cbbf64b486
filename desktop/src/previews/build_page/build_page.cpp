/*
 * Decides whether the address of a test-app build may be handed on as an Expo build page.
 * phone_test_app_build_page first checks that the record is the one asked for, then takes the
 * platform's address from it and passes it to validate_expo_build_page. That parses the address
 * and tests its parts, using split for the path and expo_name and build_id for the variable
 * segments.
 */
#include "previews/build_page/build_page.hpp"

#include <array>
#include <vector>

#include "url/url.hpp"

namespace caldermoss::previews::build_page {
namespace {

// Plain ranges keep the test to ASCII whatever the locale, which std::isalnum would not.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Keeps empty pieces: "/a/" split at "/" gives "", "a" and "". Text without the separator gives
// one piece, the text itself.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(at, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos)
      return pieces;
    start = end + 1;
  }
}

std::unexpected<std::string> no_page() {
  return std::unexpected(std::string(kNoBuildPageText));
}

}  // namespace

bool expo_name(std::string_view name, std::size_t max_bytes) {
  if (name.empty() || name.size() > max_bytes || !ascii_alnum(name.front()))
    return false;
  for (char c : name) {
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-')
      return false;
  }
  return true;
}

bool build_id(std::string_view id) {
  static constexpr std::array<std::size_t, 5> kGroups = {8, 4, 4, 4, 12};
  // The count is checked before the loop, which keeps kGroups[i] in range.
  const auto pieces = split(id, '-');
  if (pieces.size() != kGroups.size())
    return false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].size() != kGroups[i])
      return false;
    for (char c : pieces[i]) {
      if (!hex(c))
        return false;
    }
  }
  return true;
}

std::expected<std::string, std::string> validate_expo_build_page(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed)
    return no_page();
  const url::Url& u = *parsed;
  // A text that is not its own serialisation could be read otherwise by the browser.
  if (url::serialize(u) != text || u.scheme != "https" || u.host != kExpoWebsiteHost ||
      !u.username.empty() || !u.password.empty() || u.port || u.query || u.fragment) {
    return no_page();
  }
  // The path begins with "/": the first piece is empty.
  const auto segments = split(u.path, '/');
  if (segments.size() != 7 || segments[1] != "accounts" || segments[3] != "projects" ||
      segments[5] != "builds" || !expo_name(segments[2], 64) || !expo_name(segments[4], 100) ||
      !build_id(segments[6])) {
    return no_page();
  }
  return std::string(text);
}

std::expected<std::string, std::string> phone_test_app_build_page(
    const PreviewView& record, std::string_view project_id, std::string_view preview_id,
    phone_types::PhonePlatform platform) {
  // A record without a preview id counts as a mismatch, and is reported differently from a build
  // that has no page.
  if (record.project_id != project_id || record.preview_id == nullptr || !*record.preview_id ||
      **record.preview_id != preview_id) {
    return std::unexpected(std::string(kRecordMismatchText));
  }
  // Both levels are tested in turn, as the pointer may be null and the optional it points to may
  // be empty.
  if (record.phone == nullptr || !*record.phone)
    return no_page();
  const auto& page = (*record.phone)->platforms.of(platform).test_app.build_page;
  if (!page)
    return no_page();
  return validate_expo_build_page(*page);
}

}  // namespace caldermoss::previews::build_page

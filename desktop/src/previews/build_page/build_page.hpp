#pragma once

// The Expo page of a test-app build, checked before the browser is asked to open it: only a
// canonical https address on the Expo website naming an account, a project and a build id.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "previews/phone_types/phone_types.hpp"

namespace caldermoss::previews::build_page {

inline constexpr std::string_view kExpoWebsiteHost = "expo.dev";

inline constexpr std::string_view kNoBuildPageText = "This build has no Expo page to open.";
inline constexpr std::string_view kRecordMismatchText =
    "Preview record did not match the requested preview.";

// 1 to `max_bytes` ASCII letters, digits, ".", "_" and "-", beginning with a letter or digit.
bool expo_name(std::string_view name, std::size_t max_bytes);
// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by "-", either case.
bool build_id(std::string_view id);

// The same text when it is an acceptable build page, else kNoBuildPageText.
std::expected<std::string, std::string> validate_expo_build_page(std::string_view text);

// What a preview record says about itself and its phone part.
struct PreviewView {
  std::string_view project_id;
  const std::optional<std::string>* preview_id = nullptr;
  const std::optional<phone_types::ProjectPhonePreviewRuntime>* phone = nullptr;
};

// The checked build page of `platform` in the record of the preview that was asked for.
std::expected<std::string, std::string> phone_test_app_build_page(
    const PreviewView& record, std::string_view project_id, std::string_view preview_id,
    phone_types::PhonePlatform platform);

}  // namespace caldermoss::previews::build_page

#pragma once

// The shell page of a preview embedded in the main window. It frames the document and tells
// the front end, by messages to its parent, when the document has loaded and when Escape was
// pressed inside it:
//   {"type":"forvale-html-ready","handle":H}   once, on the document's first load
//   {"type":"forvale-html-escape","handle":H}  each unhandled Escape while no dialog is open

#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::html_previews::embedded {

inline constexpr std::string_view kReadyMessage = "forvale-html-ready";
inline constexpr std::string_view kEscapeMessage = "forvale-html-escape";

std::string shell(std::string_view handle, const std::optional<std::string>& scenario);

}  // namespace caldermoss::html_previews::embedded

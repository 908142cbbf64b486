#pragma once

// Identifiers that become one segment of a request path. An empty id, "." or ".." would address
// another route, so such a call is refused before anything is sent.

#include <string>
#include <string_view>

namespace caldermoss::command_binding {

inline constexpr std::string_view kPathSegmentExpectation =
    "expected an id that is not empty, \".\" or \"..\"";

// Whether `text` can stand as one path segment once encoded.
bool one_path_segment(std::string_view text);

// 1 to 200 bytes of ASCII letters, digits, "-" and "_": such an id goes into a path as it is.
bool valid_request_identifier(std::string_view id);

// The refusal of argument `key` of `command` that cannot be one path segment.
std::string path_segment_refusal(std::string_view command, std::string_view key);

}  // namespace caldermoss::command_binding

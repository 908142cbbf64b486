/*
 * Pure checks on text that decide whether an id may stand in a request path, plus the wording of
 * the refusal; the id itself is never trimmed, encoded or changed.
 */
#include "shared/command_binding/path_segment.hpp"

#include "framework/invoke.hpp"

namespace caldermoss::command_binding {

bool one_path_segment(std::string_view text) {
  return !text.empty() && text != "." && text != "..";
}

bool valid_request_identifier(std::string_view id) {
  if (id.empty() || id.size() > 200)
    return false;
  for (const char c : id) {
    // A dot fails here, so "." and ".." are refused without a test of their own.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

std::string path_segment_refusal(std::string_view command, std::string_view key) {
  return platform::invalid_args_text(command, key, kPathSegmentExpectation);
}

}  // namespace caldermoss::command_binding

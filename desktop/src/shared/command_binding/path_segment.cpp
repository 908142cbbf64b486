#include "shared/command_binding/path_segment.hpp"

#include "framework/invoke.hpp"

namespace caldermoss::command_binding {

bool one_path_segment(std::string_view text) {
  return !text.empty() && text != "." && text != "..";
}

std::string path_segment_refusal(std::string_view command, std::string_view key) {
  return platform::invalid_args_text(command, key, kPathSegmentExpectation);
}

}  // namespace caldermoss::command_binding

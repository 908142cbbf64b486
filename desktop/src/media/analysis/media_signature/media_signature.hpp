#pragma once

// Whether a local file may go to Gemini: its extension, its declared type and its leading bytes
// must all describe one format. A pure check of its three arguments.

#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::artifact_analysis::media_signature {

inline constexpr std::string_view kMismatchText =
    "The uploaded file type did not match its content and was not sent to Gemini.";

// Nothing when accepted, otherwise the one refusal text. `head` is the file's first bytes (the
// analysis reads up to 4096).
std::optional<std::string> validate_media_signature(std::string_view file_name,
                                                    std::string_view declared_type,
                                                    std::string_view head);

// The EBML magic followed, somewhere in the bytes given, by the WebM document type.
bool webm_signature(std::string_view head);
// A RIFF container of form type "AVI ".
bool riff_kind(std::string_view head);

}  // namespace caldermoss::artifact_analysis::media_signature

#pragma once

// A Nano Banana 3 interaction reply turned into the attempt's file set: the accepted images (each
// sniffed, never taken at its word), optional text entries and the stored interaction's id.
// Anything skipped only marks the set incomplete.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "media/images/contracts/contracts.hpp"

namespace caldermoss::image_generation::nano_banana_response {

inline constexpr std::size_t kMaxImages = 14;
inline constexpr std::uint64_t kImageLimit = 285'212'672;  // 272 MiB
inline constexpr std::uint64_t kTotalLimit = 570'425'344;  // 544 MiB
inline constexpr std::size_t kMaxTextBytes = 32768;
inline constexpr std::size_t kMaxContents = 64;

struct NanoBananaFile {
  std::string bytes;
  std::string mime_type;  // image/png, image/jpeg or image/svg+xml, as sniffed
  std::uint64_t source_index = 0;
};

struct OutputContent {
  enum class Kind { image, text };
  Kind kind = Kind::text;
  std::uint64_t file_index = 0;  // image
  std::string text;              // text
};
json::Value to_json(const OutputContent& content);

struct FileSet {
  std::vector<NanoBananaFile> files;  // never empty
  std::optional<std::string> interaction_id;
  std::optional<std::vector<OutputContent>> contents;
  bool incomplete = false;
};

// The acceptable type of decoded bytes for the requested output format, if any.
std::optional<std::string> sniff(std::string_view bytes, std::string_view output_format);

std::expected<FileSet, contracts::ImageFailure> decode(const json::Value& reply, bool store,
                                                       std::string_view output_format,
                                                       bool include_text);

}  // namespace caldermoss::image_generation::nano_banana_response

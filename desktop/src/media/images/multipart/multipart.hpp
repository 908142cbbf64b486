#pragma once

// The multipart body of an OpenAI image edit. Its boundary is drawn at random for every body,
// and a body whose text or image bytes hold the boundary is refused, so nothing a prompt says
// can close a part early and add or override a form field.

#include <expected>
#include <string>
#include <string_view>

#include "media/images/contracts/contracts.hpp"

namespace caldermoss::image_generation::multipart {

struct EditBody {
  std::string bytes;
  std::string content_type;  // "multipart/form-data; boundary=..."
};

// "forvale-image-" and 32 random letters and digits.
std::expected<std::string, contracts::ImageFailure> random_boundary();

// A text value holding the boundary is image_input_invalid; an image whose type or base64 is
// not acceptable, or whose bytes hold the boundary, is image_reference_invalid.
std::expected<EditBody, contracts::ImageFailure> openai_edit_body(
    const contracts::NativeImageRequest& request, std::string_view boundary);
// The same with a boundary of its own.
std::expected<EditBody, contracts::ImageFailure> openai_edit_body(
    const contracts::NativeImageRequest& request);

// "1024x1536", or "auto".
std::string openai_size(const contracts::ImageSize& size);

}  // namespace caldermoss::image_generation::multipart

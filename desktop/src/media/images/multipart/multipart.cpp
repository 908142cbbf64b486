/*
 * Builds the form body of an image edit in memory: text fields first, then the reference images,
 * then the markup image if there is one. The texts are checked against the boundary before
 * anything is written, each image as it is decoded, and the content type returned with the bytes
 * names the same boundary.
 */
#include "media/images/multipart/multipart.hpp"

#include <fmt/format.h>

#include <vector>

#include "base64/base64.hpp"
#include "random/random.hpp"

namespace caldermoss::image_generation::multipart {
namespace {

using contracts::ImageFailure;
using contracts::ImageReference;

constexpr std::string_view kCrlf = "\r\n";

// Doubles as the list of accepted image types: no extension means the edit body is refused.
std::optional<std::string_view> extension_of(std::string_view mime) {
  if (mime == "image/png")
    return "png";
  if (mime == "image/jpeg")
    return "jpg";
  if (mime == "image/webp")
    return "webp";
  return std::nullopt;
}

}  // namespace

std::string openai_size(const contracts::ImageSize& size) {
  if (const auto* d = std::get_if<contracts::Dimensions>(&size))
    return fmt::format("{}x{}", d->width, d->height);
  return "auto";
}

std::expected<std::string, ImageFailure> random_boundary() {
  auto token = random::token(32, random::kAlphanumeric);
  if (!token)
    return std::unexpected(ImageFailure(contracts::codes::reference_invalid));
  return "forvale-image-" + std::string(token->reveal());
}

std::expected<EditBody, ImageFailure> openai_edit_body(const contracts::NativeImageRequest& request,
                                                       std::string_view boundary) {
  std::vector<std::pair<std::string_view, std::string>> texts{
      {"model", request.model},
      {"prompt", request.prompt},
      {"size", openai_size(request.size)},
      {"quality", "auto"},
      {"output_format", request.output_format},
      {"n", "1"}};
  // The background field is sent for png output only; for other formats the request's value is
  // left out.
  if (request.output_format == "png")
    texts.emplace_back("background", request.background);
  if (request.complexity)
    texts.emplace_back("complexity", *request.complexity);
  for (const auto& [name, value] : texts) {
    if (value.find(boundary) != std::string::npos)
      return std::unexpected(ImageFailure(contracts::codes::input_invalid));
  }

  // Pointers into the request, so the base64 data is not copied. The markup goes last, and the
  // loop below recognizes it by that position.
  std::vector<const ImageReference*> images;
  for (const ImageReference& ref : request.references)
    images.push_back(&ref);
  if (request.markup)
    images.push_back(&*request.markup);

  std::string body;
  for (const auto& [name, value] : texts) {
    body +=
        fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
    body += value;
    body += kCrlf;
  }
  for (std::size_t position = 0; position < images.size(); ++position) {
    const ImageReference& image = *images[position];
    const auto extension = extension_of(image.mime_type);
    auto bytes = base64::decode(image.data);
    // The boundary is searched for in the decoded bytes, since those are what is sent; the base64
    // text would not show it.
    if (!extension || !bytes || bytes->find(boundary) != std::string::npos)
      return std::unexpected(ImageFailure(contracts::codes::reference_invalid));
    // With two references and a markup, positions 0 and 1 become "image[]" and position 2 becomes
    // "markup" with the file name reference-2.
    const bool markup = request.markup && position == images.size() - 1;
    body += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"reference-{}.{}\"\r\n"
        "Content-Type: {}\r\n\r\n",
        boundary, markup ? "markup" : "image[]", position, *extension, image.mime_type);
    body += *bytes;
    body += kCrlf;
  }
  // The two dashes after the boundary mark the end of the whole form, not the start of another
  // part.
  body += fmt::format("--{}--\r\n", boundary);
  return EditBody{std::move(body), "multipart/form-data; boundary=" + std::string(boundary)};
}

std::expected<EditBody, ImageFailure> openai_edit_body(
    const contracts::NativeImageRequest& request) {
  auto boundary = random_boundary();
  if (!boundary)
    return std::unexpected(std::move(boundary.error()));
  return openai_edit_body(request, *boundary);
}

}  // namespace caldermoss::image_generation::multipart

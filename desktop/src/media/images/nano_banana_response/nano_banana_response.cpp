/*
 * Turns a parsed interaction reply into a FileSet. The reply's status is settled first, and a
 * status that ends the attempt returns before any output is read. decode then walks the content of
 * the model_output steps in order, checking images and text against running totals that last for
 * the whole reply. An item that fails a check is dropped and marks the set incomplete, so one bad
 * item does not cost the others. Decoded image bytes go through sniff, whose result becomes the
 * file's type, and a walk that keeps no image is an error.
 */
#include "media/images/nano_banana_response/nano_banana_response.hpp"

#include "base64/base64.hpp"
#include "text/text.hpp"

namespace caldermoss::image_generation::nano_banana_response {
namespace {

using contracts::ImageFailure;

// The pointer leads into the caller's JSON tree, so it is valid only while that tree lives
// unchanged. Null covers both a non-object and an absent name, which lets callers chain lookups
// without checking each level.
const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool model_output(const json::Value& step) {
  const std::string* type = text_member(step, "type");
  return type != nullptr && *type == "model_output";
}

bool any_refusal(const json::Value& reply) {
  const json::Value* steps = member(reply, "steps");
  if (steps == nullptr || !steps->is_array())
    return false;
  for (const json::Value& step : *steps) {
    const json::Value* content = member(step, "content");
    if (!model_output(step) || content == nullptr || !content->is_array())
      continue;
    for (const json::Value& item : *content) {
      const std::string* type = text_member(item, "type");
      if (type != nullptr && *type == "refusal")
        return true;
    }
  }
  return false;
}

// Four thirds rounded up, the length without padding: 1 byte gives 2, 2 give 3 and 3 give 4.
std::uint64_t base64_length(std::uint64_t bytes) {
  return (4 * bytes + 2) / 3;
}

// Accepts text whose first element is svg, after any byte order marks, whitespace and one XML
// declaration. A comment or doctype ahead of the root is not skipped, so such a document is
// rejected.
bool svg_document(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes))
    return false;
  std::string_view rest = bytes;
  while (rest.starts_with("\xEF\xBB\xBF"))
    rest.remove_prefix(3);
  rest = text::trim_start(rest);
  if (rest.size() > 5 && rest.starts_with("<?xml ")) {
    const auto end = rest.find("?>");
    if (end == std::string_view::npos)
      return false;
    rest = text::trim_start(rest.substr(end + 2));
    if (rest.size() <= 3)
      return false;
  }
  if (rest.size() <= 4 || !rest.starts_with("<svg"))
    return false;
  // The byte after the name must end it, otherwise an element such as <svgfoo> would pass for
  // <svg>.
  const char fifth = rest[4];
  return fifth == ' ' || fifth == '\t' || fifth == '\n' || fifth == '\f' || fifth == '\r' ||
         fifth == '>';
}

}  // namespace

json::Value to_json(const OutputContent& content) {
  json::Value out = json::Value::object();
  if (content.kind == OutputContent::Kind::image) {
    out["type"] = "image";
    out["fileIndex"] = content.file_index;
  } else {
    out["type"] = "text";
    out["text"] = content.text;
  }
  return out;
}

std::optional<std::string> sniff(std::string_view bytes, std::string_view output_format) {
  // A PNG is let through for an svg request too; decode keeps it as a file but marks the set
  // incomplete.
  if (bytes.size() >= 8 && bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)))
    return output_format == "png" || output_format == "svg"
               ? std::optional<std::string>("image/png")
               : std::nullopt;
  if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF"))
    return output_format == "jpeg" ? std::optional<std::string>("image/jpeg") : std::nullopt;
  if (output_format == "svg" && svg_document(bytes))
    return std::string("image/svg+xml");
  return std::nullopt;
}

std::expected<FileSet, ImageFailure> decode(const json::Value& reply, bool store,
                                            std::string_view output_format, bool include_text) {
  const std::string* status = text_member(reply, "status");
  if (status == nullptr)
    return std::unexpected(ImageFailure(contracts::codes::outcome_unknown));
  if (*status == "cancelled")
    return std::unexpected(ImageFailure(contracts::codes::canceled));
  if (*status == "failed") {
    // A refusal inside the output takes precedence over the provider's error, which is classified
    // only when none is found.
    if (any_refusal(reply))
      return std::unexpected(ImageFailure(contracts::codes::refused));
    return std::unexpected(ImageFailure(contracts::classify_provider_error(500, reply)));
  }
  if (*status != "completed" && *status != "incomplete")
    return std::unexpected(ImageFailure(contracts::codes::outcome_unknown));

  FileSet set;
  // The id is looked at only when the interaction was to be stored. A missing or malformed one
  // does not fail the decode; it makes the set incomplete below.
  if (store) {
    const std::string* id = text_member(reply, "id");
    if (id != nullptr && contracts::valid_interaction_id(*id))
      set.interaction_id = *id;
  }
  const json::Value* steps = member(reply, "steps");
  if (steps == nullptr || !steps->is_array())
    return std::unexpected(ImageFailure(contracts::codes::output_invalid));
  set.incomplete = *status == "incomplete" || (store && !set.interaction_id);
  // An engaged but empty list means text was asked for and none came; nullopt means it was not
  // asked for.
  if (include_text)
    set.contents.emplace();

  std::size_t text_bytes = 0;
  std::uint64_t accepted_bytes = 0;
  std::uint64_t images_seen = 0;
  bool spoken = false;  // text or a refusal was seen

  for (const json::Value& step : *steps) {
    if (!model_output(step))
      continue;
    const json::Value* content = member(step, "content");
    if (content == nullptr || !content->is_array()) {
      set.incomplete = true;
      continue;
    }
    for (const json::Value& item : *content) {
      const std::string* type = text_member(item, "type");
      if (type == nullptr) {
        set.incomplete = true;
        continue;
      }
      if (*type == "refusal") {
        set.incomplete = true;
        spoken = true;
      } else if (*type == "text") {
        spoken = true;
        if (!set.contents)
          continue;
        const std::string* text = text_member(item, "text");
        if (text == nullptr) {
          set.incomplete = true;
          continue;
        }
        // Text that would pass a limit is dropped whole, not cut, and the walk goes on. With
        // 32,000 bytes held, a 1,000-byte entry is skipped but a later 700-byte one still fits.
        if (text_bytes + text->size() > kMaxTextBytes || set.contents->size() >= kMaxContents) {
          set.incomplete = true;
          continue;
        }
        if (text->empty())
          continue;
        set.contents->push_back({OutputContent::Kind::text, 0, *text});
        text_bytes += text->size();
      } else if (*type == "image") {
        // Counted before any check, so rejected images use up an index. If the first of three is
        // rejected, files 0 and 1 carry source indexes 1 and 2.
        const std::uint64_t source_index = images_seen++;
        // An accepted image never exceeds this limit, so accepted_bytes stays within kTotalLimit
        // and the subtraction cannot wrap. After two images of 272 MiB the limit is 0, and any
        // further non-empty data is rejected.
        const std::uint64_t limit = std::min(kImageLimit, kTotalLimit - accepted_bytes);
        const std::string* data = text_member(item, "data");
        // The encoded length is tested first so that oversized data is never decoded; the exact
        // size is tested again after decoding.
        if (source_index >= kMaxImages || data == nullptr || data->size() > base64_length(limit)) {
          set.incomplete = true;
          continue;
        }
        auto bytes = base64::decode(*data);
        if (!bytes || bytes->size() > limit) {
          set.incomplete = true;
          continue;
        }
        auto sniffed = sniff(*bytes, output_format);
        const json::Value* declared = member(item, "mime_type");
        // A missing mime_type is fine, but one that is not a string or disagrees with the sniffed
        // type drops the image.
        if (!sniffed ||
            (declared != nullptr && (!declared->is_string() || *declared != *sniffed))) {
          set.incomplete = true;
          continue;
        }
        // At most 13 images can precede this one, so a full list of 64 entries always has text to
        // remove. Image entries refer to positions in files, not in contents, and so survive the
        // erase.
        if (set.contents && set.contents->size() >= kMaxContents) {
          // An image outranks text: the last text entry makes room for it.
          for (auto it = set.contents->rbegin(); it != set.contents->rend(); ++it) {
            if (it->kind == OutputContent::Kind::text) {
              set.contents->erase(std::next(it).base());
              break;
            }
          }
          set.incomplete = true;
        }
        // Must run before the file is appended: files.size() is then the index the new file will
        // take.
        if (set.contents)
          set.contents->push_back({OutputContent::Kind::image, set.files.size(), {}});
        accepted_bytes += bytes->size();
        set.files.push_back({std::move(*bytes), std::move(*sniffed), source_index});
      }
    }
  }
  // Without an image, text alone counts as a refusal, as the model answered in words; silence or
  // unusable images give output_invalid.
  if (set.files.empty())
    return std::unexpected(
        ImageFailure(spoken ? contracts::codes::refused : contracts::codes::output_invalid));
  if (output_format == "svg") {
    bool svg = false;
    bool png = false;
    for (const auto& file : set.files) {
      svg = svg || file.mime_type == "image/svg+xml";
      png = png || file.mime_type == "image/png";
    }
    if (!svg || png)
      set.incomplete = true;
  }
  return set;
}

}  // namespace caldermoss::image_generation::nano_banana_response

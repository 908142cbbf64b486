/*
 * Reads an attempt's image request from JSON, checks it against the rules for its provider and
 * model, and sorts provider errors into failure codes. Reading is driven by field tables and
 * settles only shape: which members exist and what type each has. Meaning is settled afterwards by
 * validate(), which hands Nano Banana 3 requests on to validate_options() for roles and Gemini
 * options. A request that has been read is therefore not yet fit to send. The functions share no
 * mutable state, so their results depend on their arguments alone.
 */
#include "media/images/contracts/contracts.hpp"

#include "json/record.hpp"
#include "result/try.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace caldermoss::image_generation::contracts {
namespace {

using json::ReadError;
using json::UnknownMembers;

// Counted in code points, not bytes, so a prompt in a multi-byte script gets the same length as an
// ASCII one.
constexpr std::size_t kMaxPromptCharacters = 24000;
constexpr std::size_t kMaxReferences = 14;
constexpr std::size_t kMaxMediaReferences = 10;
// Edge limits are inclusive and apply to width and height separately: 128 and 16384 pass, 127 and
// 16385 do not.
constexpr std::uint32_t kSmallestEdge = 128;
constexpr std::uint32_t kLargestEdge = 16384;
constexpr std::uint32_t kLargestNanoBanana3Edge = 22528;
// The two YouTube domains a video link may name.
constexpr std::string_view kYoutubeShortDomain = "youtu.be";
constexpr std::string_view kYoutubeWebDomain = "youtube.com";

// Every rule broken in validate() and validate_options() ends here with the same code, so a caller
// can't tell from the failure which rule it was.
std::unexpected<ImageFailure> invalid_input() {
  return std::unexpected(ImageFailure(codes::input_invalid));
}

namespace record = json::record;
using record::absent_or;
using record::optional;
using record::required;
using record::Text;

template <named_enum::NamedEnum E>
struct Variant {
  using type = E;
  static record::Read<E> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(text, json::as_string(v, path));
    auto parsed = named_enum::from_string<E>(text);
    if (!parsed)
      return std::unexpected(ReadError::invalid(std::string(path), "unknown variant"));
    return *parsed;
  }
};

// A member that may be absent but must not be null.
template <class Kind>
struct NotNull {
  using type = typename Kind::type;
  // Null is refused before the inner kind sees it. Paired with absent_or below, this leaves a
  // missing member as the one way to keep the field's default.
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    if (v.is_null())
      return std::unexpected(
          ReadError{json::ReadErrorKind::wrong_type, "null is not allowed", std::string(path)});
    return record::read_at<Kind>(v, path);
  }
};

constexpr record::Options kStrict{.array_form = false, .located = true};

constexpr auto kReference = record::fields<ImageReference>(
    kStrict, required<Text>("data", &ImageReference::data),
    required<Text>("mimeType", &ImageReference::mime_type),
    optional<Variant<ReferenceRole>>("role", &ImageReference::role),
    optional<record::U64>("stagedIndex", &ImageReference::staged_index),
    optional<record::U64>("byteSize", &ImageReference::byte_size));

constexpr auto kLocalMedia =
    record::fields<LocalMedia>(kStrict, required<Text>("data", &LocalMedia::data),
                               required<Text>("mimeType", &LocalMedia::mime_type));

constexpr auto kYoutube =
    record::fields<YoutubeVideo>(kStrict, required<Text>("youtubeUrl", &YoutubeVideo::youtube_url));

// A local file or a YouTube link, whichever the value reads as.
struct Video {
  using type = VideoInput;
  // The local form is tried first, and both forms are strict, so an object carrying data, mimeType
  // and youtubeUrl together matches neither. The errors of the two attempts are dropped for one
  // general message.
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    if (auto local = record::Of<kLocalMedia>::read(v, path))
      return VideoInput(std::move(*local));
    if (auto youtube = record::Of<kYoutube>::read(v, path))
      return VideoInput(std::move(*youtube));
    return std::unexpected(ReadError::invalid(
        std::string(path), "data did not match any variant of untagged enum VideoInput"));
  }
};

// Unlike the strict records around it, a size object may carry extra members; they are ignored.
constexpr auto kDimensions = record::fields<Dimensions>(
    record::Options{.unknown = UnknownMembers::ignore, .array_form = false},
    required<record::Int<std::uint32_t>>("width", &Dimensions::width),
    required<record::Int<std::uint32_t>>("height", &Dimensions::height));

// A named size, or a width and a height.
struct Size {
  using type = ImageSize;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    // Any string is taken here, even one that isn't a known keyword; validate() later refuses
    // everything but "auto".
    if (v.is_string())
      return ImageSize(v.get<std::string>());
    if (auto dimensions = record::read(kDimensions, v))
      return ImageSize(*dimensions);
    return std::unexpected(ReadError::invalid(
        std::string(path), "data did not match any variant of untagged enum ImageSize"));
  }
};

using G = GeminiOptions;
constexpr auto kOptions =
    record::fields<G>(kStrict, optional<Variant<ImageTask>>("task", &G::task),
                      optional<Text>("thinkingLevel", &G::thinking_level),
                      absent_or<NotNull<record::Bool>>("includeText", &G::include_text),
                      optional<Text>("mediaResolution", &G::media_resolution),
                      absent_or<NotNull<record::List<record::Of<kLocalMedia>>>>(
                          "mediaReferences", &G::media_references),
                      absent_or<NotNull<record::Bool>>("store", &G::store),
                      optional<Text>("previousInteractionId", &G::previous_interaction_id),
                      optional<Video>("video", &G::video));

using Q = NativeImageRequest;
// The member names here are the wire format of the claim reply, so renaming one breaks reading.
// Values pass unchecked: an attemptId of three letters reads well and fails only in validate().
constexpr auto kRequest = record::fields<Q>(
    kStrict, required<Text>("attemptId", &Q::attempt_id), required<Text>("provider", &Q::provider),
    required<Text>("model", &Q::model),
    optional<Text>("expectedCredentialRevision", &Q::expected_credential_revision),
    required<Text>("prompt", &Q::prompt), required<Size>("size", &Q::size),
    required<Text>("background", &Q::background),
    // Given, it must be text; only its absence means the default.
    absent_or<NotNull<Text>>("outputFormat", &Q::output_format),
    optional<Text>("complexity", &Q::complexity),
    optional<record::Of<kReference>>("markup", &Q::markup),
    required<record::List<record::Of<kReference>>>("references", &Q::references),
    optional<record::Any>("responseFormat", &Q::response_format),
    optional<record::Of<kOptions>>("gemini", &Q::gemini));

// Models are matched under their own provider, so a Gemini model named with provider "openai" is
// unknown. A new model must be added here before validate() lets it through.
bool known_model(std::string_view provider, std::string_view model) {
  if (provider == "openai")
    return model == "gpt-image-2.6-sunburst" || model == "gpt-image-2.6-flare";
  if (provider == "gemini")
    return model == "gemini-3.1-flash-lite-image" || model == "gemini-3.1-flash-image" ||
           model == "gemini-nano-banana-2.1" || model == kNanoBanana3;
  return false;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a)
      return true;
  }
  return false;
}

bool id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  // Zero is a real digit value, so callers must test for >= 0 rather than for truth.
  return -1;
}

// One name or value of a form-encoded query: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// True when some pair is named "v" and holds a valid id. For "t=5&v=abc" the first pair is passed
// over, four characters are cut off, and "v=abc" then matches. Names are decoded before the
// comparison, so "%76=abc" counts as well.
bool watch_query(const std::optional<std::string>& query) {
  if (!query)
    return false;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Without "=", eq is npos and substr takes the whole pair as the name; the value is then
      // empty, which the id check refuses.
      const std::string name = form_decode(pair.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (name == "v" && valid_interaction_id(value))
        return true;
    }
    // Must come before the cut below: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last pair forever.
    if (amp == std::string_view::npos)
      return false;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

json::Value to_json(const ImageFailure& failure) {
  json::Value out = json::Value::object();
  out["failureCode"] = failure.code;
  return out;
}

bool valid_attempt_id(std::string_view id) {
  if (id.size() != 36)
    return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-')
      return false;
  }
  return true;
}

// Used for previous interaction ids and for YouTube video ids alike, so a change to the length or
// alphabet moves both rules.
bool valid_interaction_id(std::string_view id) {
  if (id.empty() || id.size() > 256)
    return false;
  for (char c : id) {
    if (!id_character(c))
      return false;
  }
  return true;
}

bool valid_youtube_link(std::string_view link) {
  auto parsed = url::parse(link);
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->port)
    return false;
  const std::string& host = parsed->host;
  const std::string& path = parsed->path;
  // The path has to be a slash and one id: "/" alone is too short, and "/abc/def" fails because a
  // slash is no id character. The query isn't looked at on this host.
  if (host == kYoutubeShortDomain)
    return path.size() > 1 && valid_interaction_id(std::string_view(path).substr(1));
  const std::string web(kYoutubeWebDomain);
  if (host == web || host == "m." + web || host == "www." + web) {
    if (path == "/watch")
      return watch_query(parsed->query);
    constexpr std::string_view kShorts = "/shorts/";
    // What follows the prefix must be an id to the end of the path, so a trailing slash is
    // refused.
    return path.starts_with(kShorts) &&
           valid_interaction_id(std::string_view(path).substr(kShorts.size()));
  }
  return false;
}

// The body is consulted before the status, because a refusal on content can arrive under a general
// status: a 400 whose error code is "safety" gives the refused code, not the invalid input one. A
// body of any other shape, or a numeric code, simply leaves the decision to the status. The views
// returned point at constants and stay valid.
std::string_view classify_provider_error(std::uint16_t status, const json::Value& body) {
  // "/error/<name>" when it is text.
  const auto text_at = [&body](const char* name) -> std::optional<std::string> {
    if (!body.is_object())
      return std::nullopt;
    auto error = body.find("error");
    if (error == body.end() || !error->is_object())
      return std::nullopt;
    auto v = error->find(name);
    if (v == error->end() || !v->is_string())
      return std::nullopt;
    return v->get<std::string>();
  };
  const auto code = text_at("code");
  if (code && one_of(*code, {"safety", "moderation_blocked", "content_policy_violation",
                             "image_generation_user_error"}))
    return codes::refused;
  if (text_at("status") == "SAFETY")
    return codes::refused;
  switch (status) {
    case 400:
    case 422:
      return codes::input_invalid;
    case 401:
      return codes::provider_invalid;
    case 403:
    case 404:
      return codes::model_unavailable;
    case 429:
      return codes::quota_exhausted;
    // Server errors such as 500 and 503 land here, along with every status not named above.
    default:
      return codes::provider_unavailable;
  }
}

std::optional<std::string> response_image_size(const NativeImageRequest& request) {
  if (!request.response_format || !request.response_format->is_object())
    return std::nullopt;
  auto it = request.response_format->find("image_size");
  if (it == request.response_format->end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

std::expected<NativeImageRequest, ReadError> read_request_text(std::string_view body) {
  json::ReadOptions options;
  // The limit is set before parsing, so the cap of 64 MiB applies to the raw text rather than to
  // the values built from it.
  options.max_bytes = kClaimReplyCap;
  CALDERMOSS_TRY(value, json::parse(body, options));
  return read_request(value);
}

std::expected<NativeImageRequest, ReadError> read_request(const json::Value& value) {
  return record::read(kRequest, value);
}

// Runs the checks common to all models, then the branch for Nano Banana 3 or for the rest, then
// the response format, references and size. Later checks lean on earlier ones: the provider and
// model are known before the branch, and markup has already been refused for every provider but
// OpenAI when its own rule is reached.
std::expected<void, ImageFailure> NativeImageRequest::validate() const {
  const bool nb3 = is_nano_banana_3();
  const bool upscale = nb3 && gemini && gemini->task == ImageTask::upscale;

  if (!valid_attempt_id(attempt_id))
    return invalid_input();
  // A revision is handled as text of 1 to 20 ASCII digits and is not converted to a number, so no
  // overflow can arise and leading zeros pass.
  if (expected_credential_revision) {
    const std::string& rev = *expected_credential_revision;
    if (rev.empty() || rev.size() > 20)
      return invalid_input();
    for (char c : rev) {
      if (c < '0' || c > '9')
        return invalid_input();
    }
  }
  // Upscaling may go without a prompt; every other request needs something besides whitespace.
  if (!upscale && text::trim(prompt).empty())
    return invalid_input();
  // When no count can be had, the fallback is one over the limit, so the prompt fails instead of
  // passing as empty.
  if (text::code_point_count(prompt).value_or(kMaxPromptCharacters + 1) > kMaxPromptCharacters)
    return invalid_input();
  if (references.size() > kMaxReferences)
    return invalid_input();
  if (!one_of(background, {"auto", "transparent", "opaque"}) || !known_model(provider, model))
    return invalid_input();

  if (nb3) {
    if (complexity || markup)
      return invalid_input();
    // PNG goes with all three backgrounds, JPEG with all but "transparent", and SVG only with
    // "auto".
    const bool pairing = output_format == "png" ||
                         (output_format == "jpeg" && one_of(background, {"auto", "opaque"})) ||
                         (output_format == "svg" && background == "auto");
    if (!pairing)
      return invalid_input();
  } else {
    // Gemini options, and roles, staged indexes and byte sizes on references, belong to Nano
    // Banana 3 alone. Their mere presence fails another model, whatever their value.
    if (gemini || !one_of(output_format, {"png", "svg", "gif"}))
      return invalid_input();
    for (const ImageReference& ref : references) {
      if (ref.role || ref.staged_index || ref.byte_size)
        return invalid_input();
    }
    // SVG, GIF, markup and complexity are left to OpenAI; the remaining Gemini models make plain
    // PNG only.
    if (provider != "openai" && (output_format != "png" || markup || complexity))
      return invalid_input();
    if (output_format == "svg" && !references.empty())
      return invalid_input();
    if ((output_format == "svg" || output_format == "gif") && background != "auto")
      return invalid_input();
  }

  if (response_format) {
    if (!response_format->is_object())
      return invalid_input();
    // OpenAI's format only has to be an object. For Gemini the type must be "image" and the four
    // members below must be text if given, so a null there fails; their wording isn't checked at
    // this point.
    if (provider == "gemini") {
      auto type = response_format->find("type");
      if (type == response_format->end() || !type->is_string() || *type != "image")
        return invalid_input();
      for (const char* member : {"mime_type", "background", "aspect_ratio", "image_size"}) {
        auto it = response_format->find(member);
        if (it != response_format->end() && !it->is_string())
          return invalid_input();
      }
    }
  }
  if (complexity && !one_of(*complexity, {"low", "medium", "high"}))
    return invalid_input();
  // Markup needs at least one reference beside it, and both it and the output must be PNG.
  if (markup && (markup->mime_type != "image/png" || references.empty() || output_format != "png"))
    return invalid_input();
  for (const ImageReference& ref : references) {
    if (!one_of(ref.mime_type, {"image/png", "image/jpeg", "image/webp"}))
      return invalid_input();
  }
  // The upper edge depends on the model: a width of 20000 passes for Nano Banana 3 and fails for
  // the others.
  std::uint32_t largest = kLargestEdge;
  if (nb3) {
    CALDERMOSS_CHECK(validate_options(*this));
    largest = kLargestNanoBanana3Edge;
  }
  if (const auto* d = std::get_if<Dimensions>(&size)) {
    if (d->width < kSmallestEdge || d->width > largest || d->height < kSmallestEdge ||
        d->height > largest)
      return invalid_input();
  } else if (std::get<std::string>(size) != "auto") {
    return invalid_input();
  }
  return {};
}

// Leaves a request with exactly one base and one mask, or with neither; markup roles aren't
// counted. The model isn't tested here, so a direct caller must know that the request is for Nano
// Banana 3.
std::expected<void, ImageFailure> validate_options(const NativeImageRequest& request) {
  // Bases are counted in a pass of their own so that order doesn't matter: with the mask listed
  // before its base, the count is already 1 when the mask is met.
  std::size_t bases = 0;
  for (const ImageReference& ref : request.references) {
    if (ref.role == ReferenceRole::base)
      ++bases;
  }
  bool mask_seen = false;
  for (const ImageReference& ref : request.references) {
    if (ref.role != ReferenceRole::mask)
      continue;
    if (mask_seen || ref.mime_type != "image/png" || bases != 1)
      return invalid_input();
    mask_seen = true;
  }
  if (!mask_seen && bases != 0)
    return invalid_input();
  if (!request.gemini)
    return {};

  const GeminiOptions& o = *request.gemini;
  if (o.task) {
    if (*o.task == ImageTask::upscale) {
      const auto image_size = response_image_size(request);
      if (!image_size || !one_of(*image_size, {"2K", "4K", "8K"}))
        return invalid_input();
      // Both sides are true when there is neither a reference nor an earlier interaction, and both
      // false when there are both. An upscale thus needs exactly one source.
      if (request.references.empty() == !o.previous_interaction_id)
        return invalid_input();
      for (const ImageReference& ref : request.references) {
        if (ref.role)
          return invalid_input();
      }
    } else if (o.previous_interaction_id) {
      // Only upscaling, or a request without a task, may build on an earlier interaction.
      return invalid_input();
    }
    if (o.video || o.include_text || !o.media_references.empty())
      return invalid_input();
  }
  if (o.media_references.size() > kMaxMediaReferences)
    return invalid_input();
  if (o.media_resolution) {
    // "ultra_high" is allowed only without a video and with every media reference plain text; one
    // PDF among them is enough to refuse it. An empty list leaves the flag as the video set it.
    bool all_text = !o.video;
    for (const LocalMedia& m : o.media_references)
      all_text = all_text && m.mime_type == "text/plain";
    const bool ok = one_of(*o.media_resolution, {"low", "medium", "high"}) ||
                    (*o.media_resolution == "ultra_high" && all_text);
    if (!ok)
      return invalid_input();
  }
  for (const LocalMedia& m : o.media_references) {
    if (!one_of(m.mime_type,
                {"video/mp4", "video/webm", "video/quicktime", "application/pdf", "text/plain"}))
      return invalid_input();
  }
  if (o.thinking_level && !one_of(*o.thinking_level, {"minimal", "medium", "high"}))
    return invalid_input();
  if (o.previous_interaction_id && !valid_interaction_id(*o.previous_interaction_id))
    return invalid_input();
  if (o.video) {
    // A local video is judged by its MIME type alone, against a shorter list than media references
    // have; its data isn't examined here.
    if (const auto* local = std::get_if<LocalMedia>(&*o.video)) {
      if (!one_of(local->mime_type, {"video/mp4", "video/webm", "video/quicktime"}))
        return invalid_input();
    } else if (!valid_youtube_link(std::get<YoutubeVideo>(*o.video).youtube_url)) {
      return invalid_input();
    }
  }
  return {};
}

}  // namespace caldermoss::image_generation::contracts

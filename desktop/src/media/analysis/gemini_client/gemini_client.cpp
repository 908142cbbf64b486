/*
 * Talks to Google's Gemini API: uploads a file, waits until it is active, asks for an analysis of
 * it and deletes it. upload opens a resumable session and hands the bytes to resumable_upload,
 * wait_until_active polls the file's state, and generate sends the file's URI with the purpose and
 * boils the reply down to text and token usage. Those three pass replies through ensure_success,
 * then through tables that ignore unknown members, and then through checks made here. A file that
 * fails validation right after its upload is deleted, and its name is reported if that does not
 * succeed.
 */
#include "media/analysis/gemini_client/gemini_client.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::artifact_analysis::gemini_client {
namespace {

using gemini_transport::ensure_success;
using gemini_transport::GeminiRequestKind;
using gemini_transport::kRevalidateAction;
using gemini_transport::provider_failure;
using gemini_transport::Reply;
using json::ReadError;

// From 2^53 on, a double no longer holds every integer: 2^53 + 1 has no exact form. Counts must
// stay below this.
constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;

// Gives every unusable reply the same code and repair action; only the message differs.
GeminiFailure invalid(std::string_view message) {
  return provider_failure("gemini_response_invalid", message, kRevalidateAction);
}

// Cloned because the request owns its header, while the caller's key is needed again for the next
// poll, attempt or delete.
std::pair<std::string, secret::SecretString> key_header(const secret::SecretString& key) {
  return {"x-goog-api-key", key.clone()};
}

json::ReadOptions reply_options(std::size_t cap) {
  json::ReadOptions options;
  options.max_bytes = cap;
  options.unknown_members = json::UnknownMembers::ignore;
  return options;
}

namespace record = json::record;
using record::optional;
using record::required;
using record::Text;

// The provider adds members freely; absent and null both mean none.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

// A file without a state still reads; wait_until_active then keeps polling, since an unset state
// equals neither ACTIVE nor FAILED.
constexpr auto kFile = record::fields<GeminiFile>(
    kForm, required<Text>("name", &GeminiFile::name), required<Text>("uri", &GeminiFile::uri),
    required<Text>("mimeType", &GeminiFile::mime_type),
    optional<Text>("state", &GeminiFile::state));

// The uploaded file, its faults named within it.
struct Upload {
  GeminiFile file;
};
struct UploadedFile {
  using type = GeminiFile;
  static record::Read<type> read(const json::Value& v, std::string_view = {}) {
    return record::read(kFile, v);
  }
};
constexpr auto kUpload =
    record::fields<Upload>(kForm, required<UploadedFile>("file", &Upload::file));

std::expected<GeminiFile, ReadError> read_upload_response(std::string_view body, std::size_t cap) {
  CALDERMOSS_TRY(value, json::parse(body, reply_options(cap)));
  CALDERMOSS_TRY(upload, record::read(kUpload, value));
  return std::move(upload.file);
}

struct Part {
  std::optional<std::string> text;
};
constexpr auto kPart = record::fields<Part>(kForm, optional<Text>("text", &Part::text));

// parts may be missing here and content in Candidate, so a candidate that has only a finish reason
// is still readable.
struct Content {
  std::optional<std::vector<Part>> parts;
};
constexpr auto kContent = record::fields<Content>(
    kForm, optional<record::List<record::Of<kPart>>>("parts", &Content::parts));

struct Candidate {
  std::optional<std::string> finish_reason;
  std::optional<Content> content;
};
constexpr auto kCandidate =
    record::fields<Candidate>(kForm, optional<Text>("finishReason", &Candidate::finish_reason),
                              optional<record::Of<kContent>>("content", &Candidate::content));

// Optional counts keep a reported 0 apart from a count that was not sent.
struct Usage {
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> candidates;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> cached_content;
  std::optional<std::uint64_t> thoughts;
};
constexpr auto kUsage =
    record::fields<Usage>(kForm, optional<record::U64>("promptTokenCount", &Usage::prompt),
                          optional<record::U64>("candidatesTokenCount", &Usage::candidates),
                          optional<record::U64>("totalTokenCount", &Usage::total),
                          optional<record::U64>("cachedContentTokenCount", &Usage::cached_content),
                          optional<record::U64>("thoughtsTokenCount", &Usage::thoughts));

struct Generated {
  std::optional<std::vector<Candidate>> candidates;
  std::optional<Usage> usage;
};
constexpr auto kGenerated = record::fields<Generated>(
    kForm, optional<record::List<record::Of<kCandidate>>>("candidates", &Generated::candidates),
    optional<record::Of<kUsage>>("usageMetadata", &Generated::usage));

// The candidates flattened into one: texts and reasons keep the reply's order but no longer tell
// which candidate they came from.
struct Decoded {
  std::vector<std::string> texts;
  std::vector<std::string> reasons;
  UsageMap usage;
};

std::expected<Decoded, ReadError> decode_generate(const json::Value& value) {
  CALDERMOSS_TRY(generated, record::read(kGenerated, value));
  Decoded d;
  // A missing list counts as empty, so a reply with usage alone decodes without texts. value_or
  // copies the list here, so the moves below empty only that copy.
  for (auto& candidate : generated.candidates.value_or(std::vector<Candidate>{})) {
    // Taken before the content check: a candidate without parts still gives its reason, which is
    // what later tells a blocked reply from an empty one.
    if (candidate.finish_reason)
      d.reasons.push_back(std::move(*candidate.finish_reason));
    if (!candidate.content || !candidate.content->parts)
      continue;
    for (auto& part : *candidate.content->parts) {
      if (part.text)
        d.texts.push_back(std::move(*part.text));
    }
  }
  if (generated.usage) {
    const Usage& u = *generated.usage;
    // Each count is kept under the provider's own member name. One that is unset, or
    // 9007199254740992 or more, is left out without failing the reply.
    for (auto [name, count] :
         {std::pair{"promptTokenCount", u.prompt}, std::pair{"candidatesTokenCount", u.candidates},
          std::pair{"totalTokenCount", u.total},
          std::pair{"cachedContentTokenCount", u.cached_content},
          std::pair{"thoughtsTokenCount", u.thoughts}}) {
      // Larger counts would not stay exact as JSON numbers.
      if (count && *count < kExactLimit)
        d.usage[name] = *count;
    }
  }
  return d;
}

}  // namespace

std::expected<GeminiFile, ReadError> read_gemini_file(const json::Value& value) {
  return record::read(kFile, value);
}

// "files/" takes six characters and the rest one to 128, hence 7 to 134. With no dot, further
// slash, "?" or "%" allowed, the name can go into a URL path unencoded: files/abc-1 passes,
// files/../x does not.
bool secure_provider_file_name(std::string_view name) {
  if (name.size() < 7 || name.size() > 134 || !name.starts_with("files/"))
    return false;
  for (char c : name.substr(6)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

// Media types are compared without regard to ASCII case, so Video/MP4 matches video/mp4, but the
// result keeps Google's spelling, which generate_body sends back. The state is not looked at, so
// upload can return a file that is still being processed.
std::expected<UploadedGeminiFile, GeminiFailure> validate_file(GeminiFile file,
                                                               std::string_view expected_type) {
  if (!secure_provider_file_name(file.name) || file.uri.size() < 8 ||
      !file.uri.starts_with("https://") || !text::ascii_iequals(file.mime_type, expected_type))
    return std::unexpected(invalid("Google returned incomplete file metadata."));
  return UploadedGeminiFile{std::move(file.name), std::move(file.uri), std::move(file.mime_type)};
}

std::expected<std::uint64_t, GeminiFailure> negotiated_chunk_bytes(const Reply& reply) {
  // The default stands when the header is absent, holds text that is not visible, or is not a
  // number that fits 64 bits.
  std::uint64_t granularity = kDefaultGranularity;
  if (auto header = reply.header("x-goog-upload-chunk-granularity");
      header && gemini_transport::visible_header_text(*header)) {
    std::string_view digits = *header;
    // One leading plus is accepted: "+512" reads as 512, while "++512" fails at the second plus.
    if (!digits.empty() && digits.front() == '+')
      digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      // The overflow test comes before the multiplication, as unsigned arithmetic would wrap
      // silently. With value at 1844674407370955161, a digit 5 still fits and gives UINT64_MAX; a
      // 6 lowers the bound to 1844674407370955160 and is refused.
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok)
      granularity = value;
  }
  // A header that does not parse falls back to the default, but one that parses to an unusable
  // number is an error. 0 would divide by zero below, and a granularity above the ceiling would
  // make the chunk 0 bytes.
  if (granularity == 0 || granularity > kChunkCeiling)
    return std::unexpected(invalid("Google returned an invalid upload chunk granularity."));
  // Integer division drops the remainder, which gives the largest multiple of the granularity
  // within the ceiling. Were the ceiling 1000 and the granularity 300, 1000 / 300 is 3 and the
  // chunk 900.
  return kChunkCeiling / granularity * granularity;
}

// Builds one content with two parts, the file first and the purpose as text second. The file is
// named by its URI, so none of its bytes are sent again.
json::Value generate_body(const UploadedGeminiFile& file, std::string_view purpose) {
  json::Value file_data = json::Value::object();
  file_data["file_uri"] = file.uri;
  file_data["mime_type"] = file.mime_type;
  json::Value first = json::Value::object();
  first["file_data"] = std::move(file_data);
  json::Value second = json::Value::object();
  second["text"] = std::string(purpose);
  json::Value content = json::Value::object();
  content["parts"] = json::Value::array({std::move(first), std::move(second)});
  json::Value body = json::Value::object();
  body["contents"] = json::Value::array({std::move(content)});
  return body;
}

std::expected<GeminiAnalysisOutput, GeminiFailure> read_generate_reply(std::string_view body) {
  // One more than the body's own size, so the parser's cap cannot refuse it; generate has already
  // limited the length with generate_reply_cap.
  auto value = json::parse(body, reply_options(body.size() + 1));
  auto decoded = value ? decode_generate(*value) : std::unexpected(value.error());
  if (!decoded)
    return std::unexpected(invalid("Google returned an invalid analysis response."));
  // One matching reason from any candidate sets a flag for the whole reply. blocked matters only
  // when there is no text, truncated only when there is some.
  bool blocked = false;
  bool truncated = false;
  for (const std::string& reason : decoded->reasons) {
    blocked = blocked || reason == "SAFETY" || reason == "BLOCKLIST" || reason == "RECITATION" ||
              reason == "PROHIBITED_CONTENT";
    truncated = truncated || reason == "MAX_TOKENS";
  }
  std::string joined;
  for (std::size_t i = 0; i < decoded->texts.size(); ++i) {
    // The newline goes between texts only, so a single text gains none.
    if (i > 0)
      joined.push_back('\n');
    joined += decoded->texts[i];
  }
  // A view into joined, copied into the result before joined goes away. Text that is only
  // whitespace counts as no text.
  const std::string_view text = text::trim(joined);
  if (!text.empty())
    return GeminiAnalysisOutput{std::string(text), std::move(decoded->usage), truncated};
  // Text wins over a blocking reason; without text, tokens spent are still reported.
  GeminiFailure failure =
      blocked ? provider_failure("gemini_response_blocked",
                                 "Google blocked the analysis response for this file.",
                                 "Adjust the analysis purpose or use a different eligible file.")
              : invalid("Google returned no usable analysis text.");
  failure.usage = std::move(decoded->usage);
  return std::unexpected(std::move(failure));
}

std::expected<UploadedGeminiFile, GeminiArtifactError> GeminiArtifactClient::upload(
    const secret::SecretString& key, std::string_view display_name, std::string_view mime_type,
    const UploadFile& file, std::uint64_t size, std::stop_token cancellation) const {
  outside_http::Request start;
  start.method = outside_http::Method::post;
  start.url = base_url_ + "/upload/v1beta/files";
  start.credential_header = key_header(key);
  // This request only announces the file's size and type; the content follows through the session
  // it opens.
  start.headers = {{"X-Goog-Upload-Protocol", "resumable"},
                   {"X-Goog-Upload-Command", "start"},
                   {"X-Goog-Upload-Header-Content-Length", std::to_string(size)},
                   {"X-Goog-Upload-Header-Content-Type", std::string(mime_type)},
                   {"Content-Type", "application/json"}};
  json::Value body = json::Value::object();
  body["file"] = json::Value::object();
  body["file"]["display_name"] = std::string(display_name);
  auto written = json::write(body);
  if (!written)
    return std::unexpected(
        GeminiArtifactError(invalid("Google returned invalid upload metadata.")));
  start.body = std::move(*written);

  auto sent = gemini_transport::cancellable_send(transport_, std::move(start), cancellation);
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  auto opened = ensure_success(std::move(*sent), GeminiRequestKind::UploadStart);
  if (!opened)
    return std::unexpected(GeminiArtifactError(std::move(opened.error())));
  auto session = gemini_transport::read_upload_url(*opened);
  if (!session)
    return std::unexpected(GeminiArtifactError(std::move(session.error())));
  auto chunk = negotiated_chunk_bytes(*opened);
  if (!chunk)
    return std::unexpected(GeminiArtifactError(std::move(chunk.error())));
  // The session and chunk size are already read, so their errors come first. A start reply that
  // was cut short ends the upload before any content is sent.
  if (!opened->body_complete) {
    return std::unexpected(GeminiArtifactError(provider_failure(
        "gemini_provider_unavailable", "Google did not complete the upload-session response.",
        "Try again when Google is available.")));
  }

  auto finished = resumable_upload::upload_file(transport_, *session, *chunk, file, size,
                                                cancellation, timings_.recovery_window);
  if (!finished)
    return std::unexpected(std::move(finished.error()));
  // The empty ReadError stands for a body that was cut short, so incomplete and unreadable replies
  // end in the same failure below.
  auto described = finished->body_complete
                       ? read_upload_response(finished->body, transport_.max_reply_bytes)
                       : std::unexpected(ReadError{});
  if (!described)
    return std::unexpected(
        GeminiArtifactError(invalid("Google returned invalid upload metadata.")));
  // Copied before the move, because the name is still needed to delete the file if validation
  // fails.
  const std::string name = described->name;
  auto validated = validate_file(std::move(*described), mime_type);
  if (validated)
    return std::move(*validated);
  GeminiFailure failure = std::move(validated.error());
  // The content has been uploaded by now, so a refused file is deleted here. Only a name that
  // passes the check is used for that, and leftover_file is set only when the delete fails, so the
  // caller can tell which file remains.
  if (secure_provider_file_name(name) && !delete_file(key, name))
    failure.leftover_file = name;
  return std::unexpected(GeminiArtifactError(std::move(failure)));
}

std::expected<UploadedGeminiFile, GeminiArtifactError> GeminiArtifactClient::wait_until_active(
    const secret::SecretString& key, std::string_view name, std::string_view expected_type,
    std::stop_token cancellation, std::optional<async_runtime::Deadline> deadline) const {
  const auto timed_out = [] {
    return GeminiArtifactError(provider_failure("gemini_timeout", "The Gemini request timed out.",
                                                "Try again with a stable network connection."));
  };
  // The name goes into the URL as it is, so it is checked before the first request.
  if (!secure_provider_file_name(name))
    return std::unexpected(GeminiArtifactError(invalid("Google returned invalid file status.")));
  for (;;) {
    // Checked at the start of each round, so a deadline that ran out during the pause ends the
    // wait without another request.
    if (deadline && deadline->expired())
      return std::unexpected(timed_out());
    outside_http::Request status;
    status.url = base_url_ + "/v1beta/" + std::string(name);
    status.credential_header = key_header(key);
    auto limit = transport_.request_limit;
    // A request gets no more than the time left: with a limit of 30 seconds and 5 remaining, it
    // gets 5.
    if (deadline)
      limit = std::min(limit, deadline->remaining());
    auto sent = gemini_transport::send_with_deadline(transport_, std::move(status), cancellation,
                                                     limit, transport_.max_reply_bytes);
    if (!sent)
      return std::unexpected(std::move(sent.error()));
    auto checked = ensure_success(std::move(*sent), GeminiRequestKind::FileStatus);
    if (!checked)
      return std::unexpected(GeminiArtifactError(std::move(checked.error())));
    auto value = checked->body_complete
                     ? json::parse(checked->body, reply_options(transport_.max_reply_bytes))
                     : std::unexpected(ReadError{});
    auto file = value ? read_gemini_file(*value) : std::unexpected(value.error());
    if (!file)
      return std::unexpected(GeminiArtifactError(invalid("Google returned invalid file status.")));
    // An active file passes the same validation as after the upload, so a wrong media type or URI
    // fails even though processing succeeded.
    if (file->state == "ACTIVE") {
      auto validated = validate_file(std::move(*file), expected_type);
      if (!validated)
        return std::unexpected(GeminiArtifactError(std::move(validated.error())));
      return std::move(*validated);
    }
    if (file->state == "FAILED") {
      return std::unexpected(GeminiArtifactError(provider_failure(
          "gemini_file_processing_failed", "Google could not process the uploaded file.",
          "Confirm the file is a supported, readable media file and try again.")));
    }
    // Any other state, or none, means another round. Without a deadline the loop ends only on
    // ACTIVE, FAILED, an error or cancellation.
    auto pause = timings_.poll_interval;
    if (deadline)
      pause = std::min(pause, deadline->remaining());
    // The pause is cut short by cancellation, which is reported as Canceled and not as a provider
    // failure.
    if (!gemini_transport::wait_or_cancel(transport_, pause, cancellation))
      return std::unexpected(Canceled{});
  }
}

// Takes no stop token, so cancelling the analysis does not stop a delete. It returns a plain bool:
// false covers a refused name, a final status and used-up attempts alike.
bool GeminiArtifactClient::delete_with_scope(const secret::SecretString& key, std::string_view name,
                                             bool treat_missing_as_deleted) const {
  if (name.size() < 6 || !name.starts_with("files/"))
    return false;
  // Keeps dots, "?", "#" and "%" out of the URL path, into which the name goes unencoded.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '/';
    if (!ok)
      return false;
  }
  // At most three attempts, with no pause between them. A failed send or a 5xx status leads to the
  // next one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    outside_http::Request request;
    request.method = outside_http::Method::delete_;
    request.url = base_url_ + "/v1beta/" + std::string(name);
    request.credential_header = key_header(key);
    request.time_limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(timings_.delete_limit);
    // Set anew for each attempt, so the whole call can take about three times delete_limit.
    request.deadline = async_runtime::Deadline::after(*transport_.clock, timings_.delete_limit);
    auto reply = outside_http::send(transport_.http, request);
    if (!reply)
      continue;
    if (reply->status >= 200 && reply->status <= 299)
      return true;
    // Lets a file that is already gone count as deleted, for instance when an earlier attempt
    // removed it but its reply was lost.
    if (reply->status == 404 && treat_missing_as_deleted)
      return true;
    // A status outside 5xx is final: 403 gives false after one attempt, while 503 is tried again.
    if (reply->status < 500 || reply->status > 599)
      return false;
  }
  return false;
}

std::expected<GeminiAnalysisOutput, GeminiArtifactError> GeminiArtifactClient::generate(
    const secret::SecretString& key, std::string_view model, const UploadedGeminiFile& file,
    std::string_view purpose, std::stop_token cancellation) const {
  outside_http::Request request;
  request.method = outside_http::Method::post;
  // The model comes from a record: one encoded segment, so no "..", "?" or "#" in it can
  // reach another route under the user's key.
  request.url = base_url_ + "/v1beta/models/" + sidecar::loopback_client::encode_component(model) +
                ":generateContent";
  request.credential_header = key_header(key);
  request.headers = {{"Content-Type", "application/json"}};
  auto body = json::write_canonical(generate_body(file, purpose));
  if (!body)
    return std::unexpected(
        GeminiArtifactError(invalid("Google returned an invalid analysis response.")));
  request.body = std::move(*body);
  // Uses its own time limit and reply cap in place of the transport's general ones, which serve
  // the status requests.
  auto sent =
      gemini_transport::send_with_deadline(transport_, std::move(request), cancellation,
                                           timings_.generate_limit, timings_.generate_reply_cap);
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  // Runs before the completeness check, so a failure found here is the one reported even if the
  // body was also cut short.
  auto checked = ensure_success(std::move(*sent), GeminiRequestKind::Generate);
  if (!checked)
    return std::unexpected(GeminiArtifactError(std::move(checked.error())));
  if (!checked->body_complete)
    return std::unexpected(
        GeminiArtifactError(invalid("Google returned an invalid analysis response.")));
  auto output = read_generate_reply(checked->body);
  // The failure is moved on whole, so the token usage that read_generate_reply attached to it
  // reaches the caller.
  if (!output)
    return std::unexpected(GeminiArtifactError(std::move(output.error())));
  return std::move(*output);
}

}  // namespace caldermoss::artifact_analysis::gemini_client

/*
 * Talks to the Gemini API for one file: upload it, wait until the service has processed it, ask
 * for an analysis and delete it again. The upload opens a resumable session, takes the chunk size
 * from the reply headers and leaves the sending to resumable_upload. File metadata that the
 * service returns is validated before a caller receives it, and names are checked before they
 * become part of a URL. Failures come back as a GeminiFailure with a message and a repair hint, or
 * as Canceled, and a reply with an incomplete body is not decoded.
 */
#include "artifact_analysis/gemini_client/gemini_client.hpp"

#include <nlohmann/json.hpp>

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
using json::ObjectReader;
using json::ReadError;

// The value 2^53 itself is excluded where this is used: 9007199254740991 is kept and
// 9007199254740992 is dropped.
constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;

GeminiFailure invalid(std::string_view message) {
  return provider_failure("gemini_response_invalid", message, kRevalidateAction);
}

// Clones the key because the request owns its header, while the caller's key is needed again for
// later polls and delete attempts.
std::pair<std::string, secret::SecretString> key_header(const secret::SecretString& key) {
  return {"x-goog-api-key", key.clone()};
}

json::ReadOptions reply_options(std::size_t cap) {
  json::ReadOptions options;
  options.max_bytes = cap;
  options.unknown_members = json::UnknownMembers::ignore;
  return options;
}

// The upload reply wraps the metadata in a "file" member, whereas the status reply polled later is
// the metadata itself. That is why only this path unwraps.
std::expected<GeminiFile, ReadError> read_upload_response(std::string_view body, std::size_t cap) {
  CALDERMOSS_TRY(value, json::parse(body, reply_options(cap)));
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::ignore));
  CALDERMOSS_TRY(file, r.value("file"));
  return read_gemini_file(*file);
}

// Optional members of the generate reply: absent or null both mean none.
const json::Value* present(ObjectReader& r, std::string_view name) {
  const json::Value* v = r.optional_value(name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// What the generate reply held, before any judgement. Texts and reasons are separate lists and no
// longer show which candidate they came from.
struct Decoded {
  std::vector<std::string> texts;
  std::vector<std::string> reasons;
  UsageMap usage;
};

// Reads leniently about what is missing and strictly about what is there: an absent list or member
// is skipped, but one of the wrong type fails the whole reply.
std::expected<Decoded, ReadError> decode_generate(const json::Value& value) {
  Decoded d;
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::ignore));
  if (const json::Value* candidates = present(r, "candidates")) {
    CALDERMOSS_TRY(
        list, json::ArrayReader::over(*candidates, json::UnknownMembers::ignore, "candidates"));
    for (std::size_t i = 0; i < list.size(); ++i) {
      CALDERMOSS_TRY(candidate, list.object(i));
      // Taken before the content is looked at, so a candidate that was stopped without any content
      // still reports why.
      if (const json::Value* reason = present(candidate, "finishReason")) {
        CALDERMOSS_TRY(text, json::as_string(*reason, candidate.member_path("finishReason")));
        d.reasons.push_back(std::move(text));
      }
      const json::Value* content = present(candidate, "content");
      if (content == nullptr)
        continue;
      CALDERMOSS_TRY(c, ObjectReader::over(*content, json::UnknownMembers::ignore,
                                           candidate.member_path("content")));
      const json::Value* parts = present(c, "parts");
      if (parts == nullptr)
        continue;
      CALDERMOSS_TRY(part_list, json::ArrayReader::over(*parts, json::UnknownMembers::ignore,
                                                        c.member_path("parts")));
      for (std::size_t j = 0; j < part_list.size(); ++j) {
        CALDERMOSS_TRY(part, part_list.object(j));
        if (const json::Value* text = present(part, "text")) {
          CALDERMOSS_TRY(t, json::as_string(*text, part.member_path("text")));
          d.texts.push_back(std::move(t));
        }
      }
    }
  }
  if (const json::Value* usage = present(r, "usageMetadata")) {
    CALDERMOSS_TRY(u, ObjectReader::over(*usage, json::UnknownMembers::ignore, "usageMetadata"));
    for (std::string_view name : {"promptTokenCount", "candidatesTokenCount", "totalTokenCount",
                                  "cachedContentTokenCount", "thoughtsTokenCount"}) {
      const json::Value* count = present(u, name);
      if (count == nullptr)
        continue;
      CALDERMOSS_TRY(n, json::as_u64(*count, u.member_path(name)));
      // Larger counts would not stay exact as JSON numbers.
      if (n < kExactLimit)
        d.usage[std::string(name)] = n;
    }
  }
  return d;
}

}  // namespace

std::expected<GeminiFile, ReadError> read_gemini_file(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::ignore));
  GeminiFile f;
  CALDERMOSS_TRY_ASSIGN(f.name, r.string("name"));
  CALDERMOSS_TRY_ASSIGN(f.uri, r.string("uri"));
  CALDERMOSS_TRY_ASSIGN(f.mime_type, r.string("mimeType"));
  CALDERMOSS_TRY_ASSIGN(f.state, r.optional_string("state"));
  return f;
}

// Allows "files/" plus 1 to 128 letters, digits, hyphens or underscores, which is where the
// lengths 7 and 134 come from. No further slash, dot or percent sign passes, so the name stays one
// path segment.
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

// The type is compared without regard to ASCII case, so "Video/MP4" matches "video/mp4". The
// result carries the service's own spelling, and generate_body sends that back.
std::expected<UploadedGeminiFile, GeminiFailure> validate_file(GeminiFile file,
                                                               std::string_view expected_type) {
  if (!secure_provider_file_name(file.name) || file.uri.size() < 8 ||
      !file.uri.starts_with("https://") || !text::ascii_iequals(file.mime_type, expected_type))
    return std::unexpected(invalid("Google returned incomplete file metadata."));
  return UploadedGeminiFile{std::move(file.name), std::move(file.uri), std::move(file.mime_type)};
}

// Picks the largest chunk that fits under kChunkCeiling and is a multiple of the granularity the
// service asked for. A missing or unreadable header falls back to the default.
std::expected<std::uint64_t, GeminiFailure> negotiated_chunk_bytes(const Reply& reply) {
  std::uint64_t granularity = kDefaultGranularity;
  if (auto header = reply.header("x-goog-upload-chunk-granularity");
      header && gemini_transport::visible_header_text(*header)) {
    std::string_view digits = *header;
    // One leading plus sign is accepted; "+" alone leaves no digits and so falls back to the
    // default.
    if (!digits.empty() && digits.front() == '+')
      digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      // Tests whether value * 10 + digit would still fit, before computing it. With value
      // 1844674407370955161 a digit 5 gives exactly UINT64_MAX and passes, while a digit 6 is
      // refused.
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok)
      granularity = value;
  }
  // A header of "0" parses correctly and is refused here, which also protects the division below.
  // A granularity above the ceiling would make that division give a chunk of 0 bytes.
  if (granularity == 0 || granularity > kChunkCeiling)
    return std::unexpected(invalid("Google returned an invalid upload chunk granularity."));
  // Integer division rounds down to a whole multiple: with a ceiling of 100 and a granularity of
  // 30 it gives 100 / 30 * 30 = 90.
  return kChunkCeiling / granularity * granularity;
}

// Builds one content with two parts, the reference to the uploaded file first and the purpose as
// text second. The file's bytes are not sent again.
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
  // The cap is one byte above the body's own length, so it never refuses here. The size was
  // already limited by generate_reply_cap when the reply was received.
  auto value = json::parse(body, reply_options(body.size() + 1));
  auto decoded = value ? decode_generate(*value) : std::unexpected(value.error());
  if (!decoded)
    return std::unexpected(invalid("Google returned an invalid analysis response."));
  bool blocked = false;
  bool truncated = false;
  for (const std::string& reason : decoded->reasons) {
    // One blocking reason among all the candidates is enough, but it only matters when no text is
    // left.
    blocked = blocked || reason == "SAFETY" || reason == "BLOCKLIST" || reason == "RECITATION" ||
              reason == "PROHIBITED_CONTENT";
    truncated = truncated || reason == "MAX_TOKENS";
  }
  std::string joined;
  // Texts are joined with a line break between them, so "a" and "b" give "a\nb". If they are all
  // white space, the trim leaves nothing and the reply counts as having no text.
  for (std::size_t i = 0; i < decoded->texts.size(); ++i) {
    if (i > 0)
      joined.push_back('\n');
    joined += decoded->texts[i];
  }
  const std::string_view text = text::trim(joined);
  // A reply cut off at the token limit is still a success; the truncated flag tells the caller
  // that the text may end early.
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

// Runs in a fixed order: open a session, read its address and chunk size from that reply, send the
// bytes, then validate the metadata. If the last step fails, the file already exists at the
// service, so it is deleted before the error is returned.
std::expected<UploadedGeminiFile, GeminiArtifactError> GeminiArtifactClient::upload(
    const secret::SecretString& key, std::string_view display_name, std::string_view mime_type,
    const UploadFile& file, std::uint64_t size, std::stop_token cancellation) const {
  outside_http::Request start;
  start.method = outside_http::Method::post;
  start.url = base_url_ + "/upload/v1beta/files";
  start.credential_header = key_header(key);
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
  // The error is passed on as it is, because it may be a cancellation and must not be turned into
  // a provider failure.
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
  if (!opened->body_complete) {
    return std::unexpected(GeminiArtifactError(provider_failure(
        "gemini_provider_unavailable", "Google did not complete the upload-session response.",
        "Try again when Google is available.")));
  }

  auto finished = resumable_upload::upload_file(transport_, *session, *chunk, file, size,
                                                cancellation, timings_.recovery_window);
  if (!finished)
    return std::unexpected(std::move(finished.error()));
  auto described = finished->body_complete
                       ? read_upload_response(finished->body, transport_.max_reply_bytes)
                       : std::unexpected(ReadError{});
  if (!described)
    return std::unexpected(
        GeminiArtifactError(invalid("Google returned invalid upload metadata.")));
  // Copied now because validate_file takes the metadata by move, and the name is needed for the
  // cleanup if validation fails.
  const std::string name = described->name;
  auto validated = validate_file(std::move(*described), mime_type);
  if (validated)
    return std::move(*validated);
  GeminiFailure failure = std::move(validated.error());
  // The name goes into a URL, so only one that passes the check is deleted. When the delete fails,
  // the name travels with the failure so that the caller knows which file was left behind.
  if (secure_provider_file_name(name) && !delete_file(key, name))
    failure.leftover_file = name;
  return std::unexpected(GeminiArtifactError(std::move(failure)));
}

// Polls until the file is ACTIVE, FAILED, timed out or cancelled. Without a deadline there is no
// limit on the number of polls, and only the service's answer, an error or a cancellation ends the
// loop.
std::expected<UploadedGeminiFile, GeminiArtifactError> GeminiArtifactClient::wait_until_active(
    const secret::SecretString& key, std::string_view name, std::string_view expected_type,
    std::stop_token cancellation, std::optional<async_runtime::Deadline> deadline) const {
  const auto timed_out = [] {
    return GeminiArtifactError(provider_failure("gemini_timeout", "The Gemini request timed out.",
                                                "Try again with a stable network connection."));
  };
  if (!secure_provider_file_name(name))
    return std::unexpected(GeminiArtifactError(invalid("Google returned invalid file status.")));
  for (;;) {
    if (deadline && deadline->expired())
      return std::unexpected(timed_out());
    outside_http::Request status;
    status.url = base_url_ + "/v1beta/" + std::string(name);
    status.credential_header = key_header(key);
    auto limit = transport_.request_limit;
    // Each request may use no more than what remains of the whole deadline. With 4 seconds left
    // and a request limit of 30, it gets 4.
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
    // Any other state, including none at all, falls past both tests and means another poll.
    if (file->state == "ACTIVE") {
      // The metadata is validated again although the upload did so, because the caller receives
      // this newer reply and not the earlier one.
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
    auto pause = timings_.poll_interval;
    // Shortens the last pause to end at the deadline, so the check at the top of the loop reports
    // the timeout without a full interval of delay.
    if (deadline)
      pause = std::min(pause, deadline->remaining());
    if (!gemini_transport::wait_or_cancel(transport_, pause, cancellation))
      return std::unexpected(Canceled{});
  }
}

// Makes at most three attempts, without a pause between them. A failed send or a 5xx status is
// tried again and any other refusal ends at once: 503, 503, 204 gives true, while 403 gives false
// after one attempt. It takes no stop token, so cleanup still runs after the user has cancelled.
bool GeminiArtifactClient::delete_with_scope(const secret::SecretString& key, std::string_view name,
                                             bool treat_missing_as_deleted) const {
  if (name.size() < 6 || !name.starts_with("files/"))
    return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '/';
    if (!ok)
      return false;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    outside_http::Request request;
    request.method = outside_http::Method::delete_;
    request.url = base_url_ + "/v1beta/" + std::string(name);
    request.credential_header = key_header(key);
    request.time_limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(timings_.delete_limit);
    // Made anew for each attempt, so the limit applies to one request and the whole call can take
    // about three times as long.
    request.deadline = async_runtime::Deadline::after(*transport_.clock, timings_.delete_limit);
    auto reply = outside_http::send(transport_.http, request);
    if (!reply)
      continue;
    if (reply->status >= 200 && reply->status <= 299)
      return true;
    // The caller decides whether a missing file is a success, since 404 can also mean that this
    // key cannot see it.
    if (reply->status == 404 && treat_missing_as_deleted)
      return true;
    if (reply->status < 500 || reply->status > 599)
      return false;
  }
  return false;
}

// Sends one request and does not retry it. The file should already be active, which
// wait_until_active establishes.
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
  // Uses its own time limit and reply cap in place of the general transport ones that the status
  // polls use.
  auto sent =
      gemini_transport::send_with_deadline(transport_, std::move(request), cancellation,
                                           timings_.generate_limit, timings_.generate_reply_cap);
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  auto checked = ensure_success(std::move(*sent), GeminiRequestKind::Generate);
  if (!checked)
    return std::unexpected(GeminiArtifactError(std::move(checked.error())));
  if (!checked->body_complete)
    return std::unexpected(
        GeminiArtifactError(invalid("Google returned an invalid analysis response.")));
  auto output = read_generate_reply(checked->body);
  // The failure may carry the token usage that read_generate_reply put there, so it is moved on
  // whole.
  if (!output)
    return std::unexpected(GeminiArtifactError(std::move(output.error())));
  return std::move(*output);
}

}  // namespace caldermoss::artifact_analysis::gemini_client

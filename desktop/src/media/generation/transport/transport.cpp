/*
 * Builds Gemini requests, sends them through outside_http and turns the replies into JSON
 * documents or failure codes. A caller takes a request from MediaTransport::gemini, or brings its
 * own, and passes it to send_generation or send_read, which set the time, size and cancel limits
 * and hand the reply to parse_response. Refused replies go on to classify; accepted documents
 * return to the caller, who can examine them with has_refusal and usage_from_interaction. Of these
 * functions only send_generation writes the submission marker, and the order of its writes
 * matters.
 */
#include "media/generation/transport/transport.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace caldermoss::media_generation::transport {
namespace {

// Above 2^53 a double can no longer hold every integer, so exact_counter takes 9007199254740991
// and drops 9007199254740992.
constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 text passes through
// intact.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Plain substring search, not whole words: "region" also matches "regional". The text must already
// be lower case, since the word lists are.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// A missing member, a non-string value and a document that is not an object all give an empty
// string, so classify needs no checks of its own. The contains test matters because at() throws on
// a path that does not resolve.
std::string string_at(const Document& doc, const char* pointer) {
  const Document::json_pointer ptr(pointer);
  if (!doc.is_object() || !doc.contains(ptr))
    return {};
  const auto& v = doc.at(ptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The provider's own words are tried before the HTTP status, because one status covers several
// causes. A 400 whose message mentions an "API key" becomes credential_invalid here, where the
// switch alone would say request_rejected. The order of the tests also decides: a message with
// both "blocked" and "region" is safety_blocked.
FailureCode classify(std::uint16_t status, const Document& body) {
  const std::string error_status = string_at(body, "/error/status");
  const std::string message = lower_ascii(string_at(body, "/error/message"));
  using enum FailureCode;
  if (error_status == "SAFETY" ||
      contains_any(message, {"safety", "blocked", "responsible ai", "usage guidelines"}))
    return safety_blocked;
  if (contains_any(message, {"location is not supported", "not available in your", "region"}))
    return region_unavailable;
  if (contains_any(message, {"api key"}) || error_status == "UNAUTHENTICATED")
    return credential_invalid;
  // Both word groups must match, so a plain "model not found" falls through to the status.
  if (contains_any(message, {"interaction"}) &&
      contains_any(message, {"not found", "expired", "does not exist"}))
    return conversation_expired;
  switch (status) {
    case 400:
    case 409:
    case 412:
    case 422:
      return request_rejected;
    case 401:
      return credential_invalid;
    case 403:
    case 404:
      return model_unavailable;
    case 402:
    case 429:
      return quota_exhausted;
    default:
      return provider_failed;
  }
}

// Accepts only non-negative whole numbers below kExactLimit. A string, a negative number or a
// value held as floating point gives nothing rather than a rounded or wrapped count.
std::optional<std::uint64_t> exact_counter(const Document& v) {
  if (!v.is_number_unsigned() && !v.is_number_integer())
    return std::nullopt;
  if (v.is_number_float())
    return std::nullopt;
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
    return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n >= kExactLimit)
    return std::nullopt;
  return n;
}

std::optional<std::uint64_t> counter(const Document& usage, const char* name) {
  const auto it = usage.find(name);
  if (it == usage.end())
    return std::nullopt;
  return exact_counter(*it);
}

}  // namespace

MediaTransport::MediaTransport(std::string base, outside_http::Settings http)
    : base_(std::move(base)), http_(std::move(http)) {
  // url() adds its own slash, so a base ending in "//" would otherwise put three in a row before
  // "v1beta".
  while (base_.ends_with('/'))
    base_.pop_back();
}

std::string MediaTransport::url(std::string_view resource) const {
  return base_ + "/v1beta/" + std::string(resource);
}

outside_http::Request MediaTransport::gemini(outside_http::Method method, std::string_view resource,
                                             const secret::SecretString& key) const {
  outside_http::Request r;
  r.method = method;
  r.url = url(resource);
  // The request owns a clone of the key, so it does not depend on the caller's copy staying alive.
  r.credential_header = std::make_pair(std::string("x-goog-api-key"), key.clone());
  return r;
}

std::expected<Document, MediaFailure> send_generation(const MediaTransport& transport,
                                                      outside_http::Request request,
                                                      SubmissionMarker& marker,
                                                      std::stop_token cancel, std::size_t limit) {
  using enum FailureCode;
  // Stored before the send, so that anyone reading the marker while the call is in flight, or
  // after it was cut short, sees that work may exist at the provider.
  marker.store(contracts::kSentUnanswered);
  request.time_limit = kGenerationLimit;
  request.max_body_bytes = limit;
  request.stop = cancel;
  auto reply = outside_http::send(transport.http(), request);
  if (!reply) {
    const auto& f = reply.error();
    // Tested first, so a failure that coincides with a cancel is reported as the cancel. The
    // marker stays at kSentUnanswered, because the request may already have arrived.
    if (f.stopped || cancel.stop_requested())
      return std::unexpected(MediaFailure(canceled));
    // The one failure that proves nothing reached the provider, hence the one place where the
    // marker is taken back.
    if (f.kind == outside_http::FailureKind::transport && f.connect_failed) {
      marker.store(contracts::kNotSent);
      return std::unexpected(MediaFailure(provider_failed));
    }
    if (f.kind == outside_http::FailureKind::body_too_large)
      return std::unexpected(MediaFailure(output_too_large));
    return std::unexpected(MediaFailure(outcome_unknown));
  }
  // Set as soon as any reply arrives, before its status or body is judged, so an unreadable reply
  // still leaves this mark.
  marker.store(contracts::kProviderHolds);
  return parse_response(reply->status, reply->body, outcome_unknown);
}

std::expected<Document, MediaFailure> send_read(const MediaTransport& transport,
                                                outside_http::Request request,
                                                std::stop_token cancel, std::size_t limit,
                                                FailureCode failure) {
  request.time_limit = kReadLimit;
  request.max_body_bytes = limit;
  request.stop = cancel;
  auto reply = outside_http::send(transport.http(), request);
  if (!reply) {
    if (reply.error().stopped || cancel.stop_requested())
      return std::unexpected(MediaFailure(FailureCode::canceled));
    // An oversized body gets no code of its own here, unlike in send_generation.
    return std::unexpected(MediaFailure(failure));
  }
  return parse_response(reply->status, reply->body, failure);
}

std::expected<Document, MediaFailure> parse_response(std::uint16_t status, std::string_view body,
                                                     FailureCode unreadable) {
  // Provider documents are read leniently: they grow members, and this is not a record of ours.
  json::ReadOptions lenient;
  // The senders have already capped the body, so its own length serves as the limit, raised to 1
  // for an empty body.
  lenient.max_bytes = std::max<std::size_t>(body.size(), 1);
  lenient.unknown_members = json::UnknownMembers::ignore;
  lenient.duplicate_members = json::DuplicateMembers::last_wins;
  auto doc = json::parse(body, lenient);
  if (status >= 200 && status <= 299) {
    if (!doc)
      return std::unexpected(MediaFailure(unreadable));
    return std::move(*doc);
  }
  // An unparsable error body is replaced by a null document, which leaves only the status to
  // decide: a 503 with an HTML page becomes provider_failed.
  return std::unexpected(MediaFailure(classify(status, doc ? *doc : Document())));
}

bool has_refusal(const Document& interaction) {
  const auto steps = interaction.is_object() ? interaction.find("steps") : interaction.end();
  if (steps == interaction.end() || !steps->is_array())
    return false;
  for (const auto& step : *steps) {
    if (!step.is_object())
      continue;
    const auto type = step.find("type");
    const auto content = step.find("content");
    // The end() tests come before the uses of each iterator; reordering them could dereference
    // end().
    if (type == step.end() || *type != "model_output" || content == step.end() ||
        !content->is_array())
      continue;
    for (const auto& element : *content) {
      if (!element.is_object())
        continue;
      const auto kind = element.find("type");
      // Only words are looked for. A step holding both media and text returns true as well, so a
      // caller who cares must look for the media itself.
      if (kind != element.end() && kind->is_string() && (*kind == "text" || *kind == "refusal"))
        return true;
    }
  }
  return false;
}

std::optional<MediaUsage> usage_from_interaction(const Document& interaction) {
  if (!interaction.is_object())
    return std::nullopt;
  const auto found = interaction.find("usage");
  if (found == interaction.end())
    return std::nullopt;
  const Document& usage = *found;
  if (!usage.is_object())
    return std::nullopt;
  MediaUsage out;
  out.input_tokens = counter(usage, "total_input_tokens");
  out.output_tokens = counter(usage, "total_output_tokens");
  out.total_tokens = counter(usage, "total_tokens");
  out.cached_tokens = counter(usage, "total_cached_tokens");
  out.thought_tokens = counter(usage, "total_thought_tokens");
  if (const auto by = usage.find("output_tokens_by_modality");
      by != usage.end() && by->is_array()) {
    for (const auto& entry : *by) {
      // The contains test has to come first: operator[] on a const document must not be given a
      // missing key.
      if (entry.is_object() && entry.contains("modality") && entry["modality"] == "video") {
        if (const auto t = entry.find("tokens"); t != entry.end())
          out.video_output_tokens = exact_counter(*t);
        break;  // only the first video entry counts, usable or not
      }
    }
  }
  // A usage object without one usable counter counts as no report. A counter of 0 is a value, so
  // it is enough to return the usage.
  if (out == MediaUsage{})
    return std::nullopt;
  return out;
}

bool delete_interaction(const MediaTransport& transport, const secret::SecretString& key,
                        std::string_view interaction_id) {
  auto request = transport.gemini(outside_http::Method::delete_,
                                  "interactions/" + std::string(interaction_id), key);
  request.time_limit = kDeleteLimit;
  request.max_body_bytes = 0;
  const auto reply = outside_http::send(transport.http(), request);
  // False covers both a failed send and a refusal by the provider; the two are not told apart.
  return reply && reply->status >= 200 && reply->status <= 299;
}

}  // namespace caldermoss::media_generation::transport

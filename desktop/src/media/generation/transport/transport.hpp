#pragma once

// Requests to the Gemini API and the other providers whose answers are JSON documents. A
// generation request keeps the attempt's submission marker, because whether work may exist at
// the provider decides what the agent service is told; a read does not touch it. Bodies are
// capped, every wait races the attempt's cancellation, and refused answers become codes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "media/generation/contracts/contracts.hpp"
#include "secret/secret_buffer.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::media_generation::transport {

using contracts::FailureCode;
using contracts::MediaFailure;
using contracts::MediaUsage;
using contracts::SubmissionMarker;

using Document = json::Value;

inline constexpr std::chrono::milliseconds kGenerationLimit{600'000};
inline constexpr std::chrono::milliseconds kReadLimit{60'000};
inline constexpr std::chrono::milliseconds kDeleteLimit{15'000};

class MediaTransport {
 public:
  // `base`: scheme and host of the Gemini API, no trailing slash.
  explicit MediaTransport(std::string base, outside_http::Settings http = {});

  const std::string& base() const { return base_; }
  const outside_http::Settings& http() const { return http_; }
  // base + "/v1beta/" + resource
  std::string url(std::string_view resource) const;
  // A Gemini API request carrying the key in its own header, and nowhere else.
  outside_http::Request gemini(outside_http::Method method, std::string_view resource,
                               const secret::SecretString& key) const;

 private:
  std::string base_;
  outside_http::Settings http_;
};

// A request that may create work at the provider. `limit` caps the answer's body.
std::expected<Document, MediaFailure> send_generation(const MediaTransport& transport,
                                                      outside_http::Request request,
                                                      SubmissionMarker& marker,
                                                      std::stop_token cancel, std::size_t limit);

// A poll, metadata read or preparatory request: every failure but a cancel or a classified
// provider answer is `failure`.
std::expected<Document, MediaFailure> send_read(const MediaTransport& transport,
                                                outside_http::Request request,
                                                std::stop_token cancel, std::size_t limit,
                                                FailureCode failure);

// A success status with a JSON body gives the document; other statuses are classified.
std::expected<Document, MediaFailure> parse_response(std::uint16_t status, std::string_view body,
                                                     FailureCode unreadable);

// The model answered in words (text or a refusal) where media was asked for.
bool has_refusal(const Document& interaction);
// Token counters of an interaction; none when it reports none usable.
std::optional<MediaUsage> usage_from_interaction(const Document& interaction);

// Deletes a stored interaction; true only when the provider confirmed it. Not raced against the
// cancel: clean-up runs after one too.
bool delete_interaction(const MediaTransport& transport, const secret::SecretString& key,
                        std::string_view interaction_id);

}  // namespace caldermoss::media_generation::transport

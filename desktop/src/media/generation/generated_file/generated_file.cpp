/*
 * Turns what the Gemini API says about a generated file into a file id, a state or a failure. A
 * reference is first reduced to its id, and the metadata fetched for that id is then checked
 * against it before its state is believed. Failures carry a stage and a reason, so a wrong file,
 * unreadable metadata and a provider-side failure stay distinct. The functions keep no state of
 * their own.
 */
#include "media/generation/generated_file/generated_file.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "media/generation/delivery/delivery.hpp"
#include "media/generation/download/download.hpp"
#include "rfc3339/rfc3339.hpp"
#include "url/url.hpp"

namespace caldermoss::media_generation::generated_file {
namespace {

using contracts::FailureCode;
using delivery::DeliveryDiagnostic;
using delivery::DeliveryReason;
using delivery::DeliveryStage;
using delivery::RpcCode;

std::unexpected<MediaFailure> failed(FailureCode code, DeliveryStage stage, DeliveryReason reason,
                                     std::optional<RpcCode> rpc = std::nullopt) {
  return std::unexpected(MediaFailure(code, DeliveryDiagnostic{std::nullopt, stage, reason, rpc}));
}

}  // namespace

std::string format_instant(std::chrono::system_clock::time_point at) {
  // Rounding down, not toward zero, keeps the remainder between 0 and 999,999,999 even for times
  // before 1970, which the nine-digit form below relies on.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (nanos != 0) {
    // Leading zeros hold the place value: 50 ms is 50,000,000 ns, padded to "050000000", trimmed
    // to "05" and written as ".05Z". The trimming stops in time because a nonzero count has a
    // nonzero digit.
    std::string fraction = fmt::format("{:09d}", nanos);
    while (fraction.ends_with('0'))
      fraction.pop_back();
    text += "." + fraction;
  }
  return text + "Z";
}

// Identity is judged before state, so metadata of another file is never reported as ready, waiting
// or failed.
std::expected<FileState, MediaFailure> parse_metadata(const json::Value& m,
                                                      std::string_view expected_id,
                                                      std::optional<std::string>& expiry) {
  using enum DeliveryStage;
  if (!m.is_object())
    return failed(FailureCode::download_failed, metadata, DeliveryReason::metadata_invalid);
  const auto mismatch = [] {
    return failed(FailureCode::output_invalid, metadata, DeliveryReason::identity_mismatch);
  };
  const auto name = m.find("name");
  if (name == m.end() || !name->is_string() ||
      name->get_ref<const std::string&>() != "files/" + std::string(expected_id))
    return mismatch();
  // The source and the MIME type may be absent, but a value that is present with the wrong type or
  // content counts as a mismatch.
  if (const auto source = m.find("source");
      source != m.end() && (!source->is_string() || *source != "GENERATED"))
    return mismatch();
  if (const auto mime = m.find("mimeType");
      mime != m.end() &&
      (!mime->is_string() || !mime->get_ref<const std::string&>().starts_with("video/")))
    return mismatch();
  // A missing or unreadable time is no error and leaves the caller's value as it was.
  if (const auto expires = m.find("expirationTime"); expires != m.end() && expires->is_string()) {
    if (const auto at = rfc3339::parse(expires->get_ref<const std::string&>()))
      expiry = format_instant(*at);
  }
  // No state reads as still processing, while an unknown or non-text state falls through to the
  // error at the end.
  const auto state = m.find("state");
  if (state == m.end())
    return Processing{};
  if (state->is_string()) {
    const auto& s = state->get_ref<const std::string&>();
    if (s == "PROCESSING" || s == "STATE_UNSPECIFIED")
      return Processing{};
    if (s == "ACTIVE")
      return Ready{};
    if (s == "FAILED") {
      std::optional<RpcCode> rpc;
      const json::Value::json_pointer at("/error/code");
      if (m.contains(at) && m.at(at).is_number_integer()) {
        const auto n = m.at(at).get<std::int64_t>();
        // The code is shifted down by one: 5 becomes enumerator value 4. Anything outside 1 to 16
        // is dropped, and the failure is reported without it.
        if (n >= 1 && n <= 16)
          rpc = static_cast<RpcCode>(n - 1);
      }
      return failed(FailureCode::provider_failed, wait, DeliveryReason::file_failed, rpc);
    }
  }
  return failed(FailureCode::download_failed, metadata, DeliveryReason::metadata_invalid);
}

std::optional<std::string> generated_file_id(std::string_view base, std::string_view reference) {
  if (auto id = download::provider_file_id(base, reference))
    return id;
  // A reference with this prefix is settled here and is not tried as an address.
  if (reference.starts_with("files/")) {
    const std::string id(reference.substr(6));
    return delivery::valid_file_id(id) ? std::optional(id) : std::nullopt;
  }
  const auto api = url::parse(base);
  const auto at = url::parse(reference);
  if (!api || !at || at->scheme != api->scheme || at->host != api->host ||
      at->effective_port() != api->effective_port() || at->query || at->fragment)
    return std::nullopt;
  constexpr std::string_view prefix = "/v1beta/files/";
  if (!at->path.starts_with(prefix))
    return std::nullopt;
  // Everything after the prefix is taken as the id, so a longer path is left for valid_file_id to
  // judge.
  const std::string id = at->path.substr(prefix.size());
  return delivery::valid_file_id(id) ? std::optional(id) : std::nullopt;
}

}  // namespace caldermoss::media_generation::generated_file

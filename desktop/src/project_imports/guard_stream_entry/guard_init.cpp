/*
 * Reads and writes GuardInit as one line of JSON holding a marker directory, a guard binding and
 * an optional stream launch. Both directions apply kMaxLineBytes and zero the JSON tree they
 * worked on.
 */
#include <nlohmann/json.hpp>

#include "project_imports/guard_stream_entry/guard_stream_entry.hpp"
#include "result/try.hpp"

namespace caldermoss::project_imports::guard_stream_entry {

using Kind = SourceFault::Kind;

std::expected<GuardInit, json::ReadError> GuardInit::read(std::string_view text) {
  json::ReadOptions options;
  options.max_bytes = guard_stream_types::kMaxLineBytes;
  CALDERMOSS_TRY(value, json::parse(text, options));
  // The lambda takes the early returns of the macros, so the tree is zeroed whether its members
  // are accepted or not.
  auto result = [&]() -> std::expected<GuardInit, json::ReadError> {
    CALDERMOSS_TRY(r, json::ObjectReader::over(value));
    GuardInit init;
    CALDERMOSS_TRY_ASSIGN(init.markerDirectory, r.string("markerDirectory"));
    CALDERMOSS_TRY(binding, r.value("binding"));
    CALDERMOSS_TRY_ASSIGN(init.binding, source_guard::GuardBinding::from_json(*binding, "binding"));
    // A null stream counts as an absent one.
    if (const auto* stream = r.optional_value("stream"); stream && !stream->is_null()) {
      CALDERMOSS_TRY_ASSIGN(init.stream, StreamLaunch::from_json(*stream, "stream"));
    }
    CALDERMOSS_CHECK(r.finish());
    return init;
  }();
  guard_stream_types::zero(value);
  return result;
}

std::expected<secret::SecretString, SourceFault> GuardInit::line() const {
  json::Value value = json::Value::object();
  value["markerDirectory"] = markerDirectory;
  value["binding"] = binding.to_json();
  if (stream)
    value["stream"] = stream->to_json();
  auto text = json::write(value);
  // Zeroed before the result is checked, so a failed write does not skip it.
  guard_stream_types::zero(value);
  if (!text)
    return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  auto out = secret::SecretString::take(*text);
  // The limit applies to the text without its newline, which is added afterwards.
  if (out.size() > guard_stream_types::kMaxLineBytes)
    return std::unexpected(SourceFault(Kind::LimitExceeded));
  secret::SecretBuffer line = secret::SecretBuffer::copy_of(out.reveal());
  line.append("\n");
  return secret::SecretString(std::move(line));
}

}  // namespace caldermoss::project_imports::guard_stream_entry

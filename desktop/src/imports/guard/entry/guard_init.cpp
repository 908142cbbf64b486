/*
 * Turns a guard child's first line into a GuardInit and back. Both directions go through the one
 * table kGuardInit, so a key changed there changes reading and writing together. line() builds the
 * text with its newline, and guard_main passes read() the line it took from its input.
 */
#include <nlohmann/json.hpp>

#include "imports/guard/entry/guard_stream_entry.hpp"
#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::guard_stream_entry {

using Kind = SourceFault::Kind;

namespace {

namespace record = json::record;

void write_binding(const source_guard::GuardBinding& binding, json::Value& out) {
  out = binding.to_json();
}
void write_launch(const StreamLaunch& launch, json::Value& out) {
  out = launch.to_json();
}

// A guard without a stream to run leaves the stream out.
constexpr auto kGuardInit = record::fields<GuardInit>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Text>("markerDirectory", &GuardInit::markerDirectory),
    record::required<record::Calls<&source_guard::GuardBinding::from_json, &write_binding>>(
        "binding", &GuardInit::binding),
    record::optional<record::Calls<&StreamLaunch::from_json, &write_launch>>("stream",
                                                                             &GuardInit::stream));

}  // namespace

std::expected<GuardInit, json::ReadError> GuardInit::read(std::string_view text) {
  json::ReadOptions options;
  options.max_bytes = guard_stream_types::kMaxLineBytes;
  CALDERMOSS_TRY(value, json::parse(text, options));
  auto init = record::read(kGuardInit, value);
  // Comes before the result is returned, so the parsed tree, launch values included, is zeroed for
  // a refused record too.
  guard_stream_types::zero(value);
  return init;
}

std::expected<secret::SecretString, SourceFault> GuardInit::line() const {
  json::Value value = record::write(kGuardInit, *this);
  auto text = json::write(value);
  // Done ahead of the check on text, so a failed write leaves by the same path.
  guard_stream_types::zero(value);
  if (!text)
    return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  auto out = secret::SecretString::take(*text);
  // The newline is not counted: a text of exactly kMaxLineBytes passes and the returned line is
  // one byte longer.
  if (out.size() > guard_stream_types::kMaxLineBytes)
    return std::unexpected(SourceFault(Kind::LimitExceeded));
  secret::SecretBuffer line = secret::SecretBuffer::copy_of(out.reveal());
  line.append("\n");
  return secret::SecretString(std::move(line));
}

}  // namespace caldermoss::imports::guard_stream_entry

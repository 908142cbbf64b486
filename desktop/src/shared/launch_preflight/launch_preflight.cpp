/*
 * Turns the text of a launch admission receipt into a typed status, accepting just the admitted
 * variant. read_receipt parses the body under a byte limit with duplicate members rejected,
 * unwraps an object or a one-element array, and leaves the value inside to read_status. Each
 * refusal made here carries a kind, a message and the path of the value at fault.
 */
#include "shared/launch_preflight/launch_preflight.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::launch_preflight {
namespace {

constexpr std::string_view kAdmitted = "admitted";

std::unexpected<json::ReadError> fail(json::ReadErrorKind kind, std::string_view path,
                                      std::string message) {
  return std::unexpected(json::ReadError{kind, std::move(message), std::string(path)});
}

struct RawReceipt {
  json::Value status;
};
// The status is taken as any JSON value, so read_status judges its type and words the error.
// Arrays are left to read_receipt.
constexpr auto kRawReceipt = json::record::fields<RawReceipt>(
    json::record::Options{.array_form = false, .located = true},
    json::record::required<json::record::Any>("status", &RawReceipt::status));

}  // namespace

// Takes `"admitted"` or `{"admitted": null}`, with the same result.
std::expected<LaunchAdmissionStatus, json::ReadError> read_status(const json::Value& value,
                                                                  std::string_view path) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == kAdmitted)
      return LaunchAdmissionStatus::admitted;
    return fail(json::ReadErrorKind::invalid_value, path,
                "unknown variant; the only expected variant is `admitted`");
  }
  if (value.is_object()) {
    // Exactly this one key: `{"admitted": null, "x": 1}` is refused, and the at() below cannot
    // miss.
    if (value.size() != 1 || !value.contains(kAdmitted)) {
      return fail(json::ReadErrorKind::invalid_value, path,
                  "unknown variant; the only expected variant is `admitted`");
    }
    if (!value.at(std::string(kAdmitted)).is_null()) {
      return fail(json::ReadErrorKind::wrong_type, path, "the variant `admitted` carries no value");
    }
    return LaunchAdmissionStatus::admitted;
  }
  return fail(json::ReadErrorKind::wrong_type, path, "expected the variant `admitted`");
}

std::expected<LaunchAdmissionReceipt, json::ReadError> read_receipt(std::string_view body) {
  json::ReadOptions options;
  options.max_bytes = kMaxReceiptBytes;
  options.duplicate_members = json::DuplicateMembers::reject;
  CALDERMOSS_TRY(value, json::parse(body, options));

  if (value.is_object()) {
    // Another member is refused before the status itself is looked at.
    auto raw = json::record::read(kRawReceipt, value);
    if (!raw) {
      // Just the unknown-member error is reworded, keeping its path; others pass on as they came.
      if (raw.error().kind != json::ReadErrorKind::unknown_member)
        return std::unexpected(std::move(raw.error()));
      return fail(json::ReadErrorKind::unknown_member, raw.error().path,
                  "unknown field; the only expected field is `status`");
    }
    CALDERMOSS_TRY(status, read_status(raw->status, "status"));
    return LaunchAdmissionReceipt{status};
  }
  if (value.is_array()) {
    // `["admitted"]` passes; `[]` is stopped before element 0 is read.
    if (value.size() != 1) {
      return fail(json::ReadErrorKind::invalid_value, "",
                  "invalid length; expecting one element, the status");
    }
    CALDERMOSS_TRY(status, read_status((value)[0], "[0]"));
    return LaunchAdmissionReceipt{status};
  }
  // A bare `"admitted"` ends here too: the status must be wrapped.
  return fail(json::ReadErrorKind::wrong_type, "", "invalid type; expecting the receipt");
}

}  // namespace caldermoss::launch_preflight

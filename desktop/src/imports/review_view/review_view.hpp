#pragma once

// The command side of a source's review state (the `sourceOptions` of a workflow view). The
// record itself belongs to the review; the workflow commands only read its identity and flags,
// may turn flags off before the page sees them, and pass everything else on as received.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "json/strict_json.hpp"

namespace caldermoss::imports::review_view {

// The record's own reader and rules. Until the review's records are linked in, a shape check
// stands in: the ten members with their JSON kinds, unknown members refused.
using RecordCheck = std::function<bool(const json::Value&)>;
void set_record_check(RecordCheck check);
bool record_valid(const json::Value& value);

class ReviewOptions {
 public:
  ReviewOptions() = default;
  // Fails unless the value is an object; the record's rules are record_valid's.
  static std::expected<ReviewOptions, json::ReadError> read(const json::Value& value,
                                                            std::string_view path = {});

  const json::Value& value() const { return value_; }
  // The record's members in their declared order.
  json::Value write() const;

  std::string import_ref() const;
  std::uint64_t revision() const;
  std::uint64_t source_revision() const;
  // The current inspection, or nullptr.
  const json::Value* inspection() const;
  bool has_review() const;
  bool flag(std::string_view name) const;
  // Only ever turns a capability off.
  void clear_flag(std::string_view name);

  static constexpr std::string_view kCanInspect = "canInspect";
  static constexpr std::string_view kCanApprove = "canApprove";
  static constexpr std::string_view kCanAcquire = "canAcquire";
  static constexpr std::string_view kDestinationReserved = "destinationReserved";

  friend bool operator==(const ReviewOptions&, const ReviewOptions&) = default;

 private:
  explicit ReviewOptions(json::Value value) : value_(std::move(value)) {}
  json::Value value_ = json::Value::object();
};

}  // namespace caldermoss::imports::review_view

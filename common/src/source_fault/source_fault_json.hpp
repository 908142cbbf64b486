#pragma once

// JSON form of SourceFault and SourceLimit, as faults cross process and file boundaries.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::source_fault {

// JSON form: a field-less fault is its name as a string; a fault with fields is an object whose
// one member, named after the fault, holds the fields in order ("path" written as null when
// absent).
void to_json_value(const SourceFault& fault, json::Value& out);
std::expected<std::string, json::WriteError> write_source_fault(const SourceFault& fault);

// Reads the shapes written above, the legacy names, and fields given as an array in field order.
// Unknown field members are ignored; a missing max/observed/bound, a member given twice (when
// parsed from text) or an unknown name is refused.
std::expected<SourceFault, json::ReadError> read_source_fault(const json::Value& value,
                                                              std::string_view path = {});
std::expected<SourceFault, json::ReadError> parse_source_fault(std::string_view text);
std::expected<SourceLimit, json::ReadError> read_source_limit(const json::Value& value,
                                                              std::string_view path = {});

}  // namespace caldermoss::source_fault

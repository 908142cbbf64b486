#pragma once

// The reference to one revision of a reviewed source document, with its content digest.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::imports::discovery_evidence_types {

struct SourceEvidence {
  std::string ref;
  std::uint64_t revision = 0;
  std::string digest;  // 64 lower-case hexadecimal digits

  bool valid() const;
  friend bool operator==(const SourceEvidence&, const SourceEvidence&) = default;
};

std::expected<SourceEvidence, json::ReadError> read_source_evidence(const json::Value& value,
                                                                    std::string_view path = {});
void write_source_evidence(const SourceEvidence& evidence, json::Value& out);

}  // namespace caldermoss::imports::discovery_evidence_types

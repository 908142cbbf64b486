#pragma once

// How many paths a copy leaves out, how many of those are committed files, and a few of them to
// show the user.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "imports/source/files/inventory/source_inventory.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::source_review_exclusions {

using source_inventory::Exclusion;
using source_inventory::ReviewEntry;

inline constexpr std::size_t kMaxSamples = 12;

struct Omission {
  std::string path;
  bool in_captured_commit = false;
  bool retains_committed_version = false;
  std::optional<Exclusion> reason;
  friend bool operator==(const Omission&, const Omission&) = default;
};

struct SourceExclusions {
  std::uint64_t total = 0;
  std::uint64_t tracked = 0;
  std::uint64_t retained = 0;
  std::vector<Omission> samples;

  bool valid() const;
  friend bool operator==(const SourceExclusions&, const SourceExclusions&) = default;
};

// The summary of the entries left out. `tracked_sensitive` is the Git facts' set of committed
// sensitive paths, or nullptr for a source without Git facts.
SourceExclusions summarize(std::span<const ReviewEntry> entries,
                           const std::set<std::string>* tracked_sensitive);

struct OmissionForm {
  using type = source_review_exclusions::Omission;
  static std::expected<source_review_exclusions::Omission, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const source_review_exclusions::Omission& record, json::Value& out);
};

struct SourceExclusionsForm {
  using type = source_review_exclusions::SourceExclusions;
  static std::expected<source_review_exclusions::SourceExclusions, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const source_review_exclusions::SourceExclusions& record, json::Value& out);
};

}  // namespace caldermoss::imports::source_review_exclusions

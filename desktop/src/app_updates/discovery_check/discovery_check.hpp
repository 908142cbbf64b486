#pragma once

// What an update check makes of a verified discovery record: the summary the page shows and the
// selection that pins an announced release for the catalog step and the update transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/catalog/catalog.hpp"
#include "app_updates/error/error.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::app_updates::discovery_check {

using error::UpdateError;

// How the announced release of the running target stands to the running version.
enum class Comparison : std::uint8_t { ahead, current, newer, unavailable };
inline constexpr auto kComparisonNames = named_enum::name_table<Comparison::unavailable>({
    "ahead",
    "current",
    "newer",
    "unavailable",
});
constexpr const auto& enum_names(Comparison) {
  return kComparisonNames;
}

struct Summary {
  std::string id;  // the discovery digest
  Comparison comparison = Comparison::unavailable;
  std::optional<std::string> version;
  std::optional<std::uint64_t> installer_bytes;
  bool automatic = false;
  bool notes_available = false;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// Members in the order id, comparison, version, installerBytes, automatic, notesAvailable.
json::Value to_json(const Summary& summary);

// The pin of an announced release. All three absent is the empty selection.
struct Selection {
  std::optional<std::string> version;
  std::optional<std::string> source;   // the release's source commit
  std::optional<std::string> catalog;  // the digest of its release catalog

  // The empty selection, or a version with its source commit and, where automatic installation
  // is possible, the catalog digest.
  bool valid() const;
  // Only a selection with a catalog pins a release binding.
  bool permits(const catalog::ReleaseBinding& binding) const;
  bool empty() const { return !version && !source && !catalog; }
  friend bool operator==(const Selection&, const Selection&) = default;
};

// {"version","source","catalog"}, each a string or null.
json::Value to_json(const Selection& selection);
// A missing member reads as null; any other member is refused. Validity is not checked here.
std::expected<Selection, json::ReadError> read_selection(const json::Value& value);

}  // namespace caldermoss::app_updates::discovery_check

#pragma once

// What an update check makes of a verified discovery record: the summary the page shows and the
// selection that pins an announced release for the catalog step and the update transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"
#include "updates/discovery/discovery.hpp"
#include "updates/metadata/metadata.hpp"

namespace caldermoss::updates::discovery_check {

using error::UpdateError;

using discovery::Comparison;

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
std::expected<Selection, json::ReadError> read_selection(const json::Value& value,
                                                         std::string_view path = {});

// One key of the discovery key ring.
struct Key {
  std::string key_id;
  std::string public_key_pem;
};

// The ring's keys of the environment in document order; "UPDATE_TRUST_INVALID" for a ring that
// does not read, has another schema or more than 16 keys for the environment. The other
// environment's list is not judged.
std::expected<std::vector<Key>, UpdateError> keys(bool production);
std::expected<std::vector<Key>, UpdateError> keys_from_text(std::string_view ring, bool production);
// Whether the environment has a discovery key at all.
std::expected<bool, UpdateError> configured(bool production);

// What a check found: the summary, the selection to pin, and with a newer release that can be
// installed automatically the catalog it names.
struct Described {
  Summary summary;
  Selection selection;
  std::optional<catalog_contracts::CatalogReference> pending_catalog;
};

std::expected<Described, UpdateError> describe(const discovery::Discovery& discovery,
                                               bool automatic, catalog_contracts::AppTarget target,
                                               std::string_view running_version);

struct Checked {
  discovery::Discovery discovery;
  Described described;
};

// The discovery check of the environment `trust` belongs to: the document fetched from its
// update host, its key found in the ring, verified at the current time and described for the
// running target. Recording it against the replay floor is the update store's.
std::expected<Checked, UpdateError> check(const catalog_contracts::CatalogTrust& trust,
                                          std::string_view running_version,
                                          const metadata::FetchOptions& fetch,
                                          const metadata::UnixClock& now = catalog::unix_now);
// The steps after the fetch, on the document's bytes and the ring's keys.
std::expected<Checked, UpdateError> check_document(std::string_view document,
                                                   const catalog_contracts::CatalogTrust& trust,
                                                   const std::vector<Key>& ring,
                                                   std::string_view running_version,
                                                   const metadata::UnixClock& now);

}  // namespace caldermoss::updates::discovery_check

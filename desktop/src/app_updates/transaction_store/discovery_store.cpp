// The discovery files of the update store: per environment, the floor of the newest discovery
// record accepted and the selection pinned from it.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_updates/transaction_store/transaction_store.hpp"
#include "digest/digest.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::transaction_store {
namespace {

using runtime_setup::requirements::kMaxExactInteger;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// Each environment has its own floor file, so accepting a staging record does not raise the floor
// for production.
std::string floor_name(Environment environment) {
  return fmt::format("discovery-floor-{}.json", catalog_contracts::to_string(environment));
}
std::string selection_name(Environment environment) {
  return fmt::format("selection-{}.json", catalog_contracts::to_string(environment));
}
std::string ready_catalog_name(Environment environment) {
  return fmt::format("ready-catalog-{}.json", catalog_contracts::to_string(environment));
}

// The same limit is given to read_bounded(), so a floor or pin is held to it both as a file and as
// parsed text.
const json::ReadOptions kStrict{.max_bytes = kSmallRecordCap};

// The hash ties the selection to one discovery record; selection() accepts the pin only while the
// floor carries the same hash.
struct SelectionPin {
  std::string discovery_sha256;
  Selection selection;
};

std::expected<std::string, UpdateError> floor_bytes(const DiscoveryFloor& floor) {
  json::Value out = json::Value::object();
  out["generation"] = floor.generation;
  out["sha256"] = floor.sha256;
  auto bytes = json::write(out);
  if (!bytes)
    return fail(UpdateError::storage_failed);
  return std::move(*bytes);
}

std::expected<std::string, UpdateError> pin_bytes(const SelectionPin& pin) {
  json::Value out = json::Value::object();
  out["discoverySha256"] = pin.discovery_sha256;
  out["selection"] = discovery_check::to_json(pin.selection);
  auto bytes = json::write(out);
  if (!bytes)
    return fail(UpdateError::storage_failed);
  return std::move(*bytes);
}

// The start is included and the end is not: with a window from 100 to 200, the seconds 100 and 199
// pass and 200 is expired. A clock that cannot be read gives its own error.
std::expected<void, UpdateError> inside_window(const CheckedDiscovery& discovery,
                                               const UnixClock& now) {
  CALDERMOSS_TRY(seconds, now());
  if (seconds < discovery.issued_at || seconds >= discovery.expires_at)
    return fail(UpdateError::expired);
  return {};
}

}  // namespace

// A missing file means that no discovery was accepted yet and is not an error. A file that is
// present but malformed is an error, since treating it as absent would drop the protection against
// older records.
std::expected<std::optional<DiscoveryFloor>, UpdateError> TransactionStore::discovery_floor(
    Environment environment) const {
  CALDERMOSS_TRY(bytes, read_bounded(store_path_ / floor_name(environment), kSmallRecordCap));
  if (!bytes)
    return std::nullopt;
  auto floor = json::read_record<DiscoveryFloor>(
      *bytes, kStrict, [](json::ObjectReader& r) -> std::expected<DiscoveryFloor, json::ReadError> {
        DiscoveryFloor out;
        CALDERMOSS_TRY_ASSIGN(out.generation, r.u64("generation"));
        CALDERMOSS_TRY_ASSIGN(out.sha256, r.string("sha256"));
        return out;
      });
  // The hash is checked for form here because it is later compared as text with that of a new
  // discovery.
  if (!floor || floor->generation < 1 || floor->generation > kMaxExactInteger ||
      floor->sha256.size() != 64 || !digest::is_lower_hex(floor->sha256))
    return fail(UpdateError::storage_failed);
  return std::optional(std::move(*floor));
}

// Gives a selection only when floor and pin belong together; none means that neither file exists.
std::expected<std::optional<Selection>, UpdateError> TransactionStore::selection(
    Environment environment) const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_TRY(floor, discovery_floor(environment));
  CALDERMOSS_TRY(bytes, read_bounded(store_path_ / selection_name(environment), kSmallRecordCap));
  // A crash between the floor and the pin leaves one without the other.
  if (!floor || !bytes) {
    if (floor || bytes)
      return fail(UpdateError::requirement_mismatch);
    return std::nullopt;
  }
  auto pin = json::read_record<SelectionPin>(
      *bytes, kStrict, [](json::ObjectReader& r) -> std::expected<SelectionPin, json::ReadError> {
        SelectionPin out;
        CALDERMOSS_TRY_ASSIGN(out.discovery_sha256, r.string("discoverySha256"));
        CALDERMOSS_TRY(selection, r.value("selection"));
        CALDERMOSS_TRY_ASSIGN(out.selection, discovery_check::read_selection(*selection));
        return out;
      });
  if (!pin)
    return fail(UpdateError::storage_failed);
  // A new floor beside an older pin also ends here, as happens when the floor was replaced and the
  // pin was not. Accepting the same discovery again writes the matching pin.
  if (pin->discovery_sha256 != floor->sha256 || !pin->selection.valid())
    return fail(UpdateError::requirement_mismatch);
  return std::optional(std::move(pin->selection));
}

// With nothing pinned, any binding passes. A mismatched floor and pin is an error from selection()
// and so blocks the binding.
std::expected<void, UpdateError> TransactionStore::check_selection(
    const ReleaseBinding& binding) const {
  CALDERMOSS_TRY(pinned, selection(binding.environment));
  if (pinned && !pinned->permits(binding))
    return fail(UpdateError::requirement_mismatch);
  return {};
}

// Cancels a ready transaction that the new choice no longer names. Doing nothing counts as
// success, so the caller goes on either way.
std::expected<void, UpdateError> TransactionStore::supersede(const CheckedDiscovery& discovery,
                                                             const Selection& chosen) const {
  CALDERMOSS_TRY(stored, read());
  if (!stored)
    return {};
  const TransactionRecord& record = *stored;
  const ReleaseBinding& binding = record.binding;
  // Only a ready record of the same environment is touched. One whose version equals the running
  // build's is also left alone.
  if (binding.environment != discovery.environment ||
      record.stage != transaction_state::TransactionStage::ready ||
      binding.app_version == runtime_setup::requirements::build::app_version())
    return {};
  // The release survives only if version and source commit both match and the choice names a
  // catalog; a choice without a version therefore cancels it.
  if (chosen.version && chosen.catalog && *chosen.version == binding.app_version && chosen.source &&
      *chosen.source == binding.source_commit)
    return {};
  // The ready release is no longer the one chosen: it must not be installed.
  TransactionRecord cancelled = record;
  // The record follows the one just read: revision 8 becomes 9, and 8 is handed to the write as
  // the revision it continues.
  cancelled.revision = record.revision + 1;
  cancelled.stage = transaction_state::TransactionStage::failed;
  cancelled.failure_code = std::string(error::code(UpdateError::cancelled));
  return write_with_installed_app(cancelled, WriteMode::continuing, record.revision, std::nullopt);
}

// Generations may only rise. With a floor of 12, generation 11 is refused, 12 is taken again only
// with the same hash, and 13 raises the floor.
std::expected<void, UpdateError> TransactionStore::accept_selection(
    const CheckedDiscovery& discovery, const Selection& chosen, const UnixClock& now) const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_CHECK(inside_window(discovery, now));
  const Environment environment = discovery.environment;
  CALDERMOSS_TRY(floor, discovery_floor(environment));
  if (floor && floor->generation > discovery.generation)
    return fail(UpdateError::replay_rejected);
  if (floor && floor->generation == discovery.generation) {
    // Two different records under one generation cannot both be genuine successors, so the one
    // accepted first stands.
    if (floor->sha256 != discovery.sha256)
      return fail(UpdateError::replay_rejected);
    // The floor is already right and is not rewritten, but the pin below is, which also repairs a
    // pin missing after an interrupted run.
    CALDERMOSS_CHECK(inside_window(discovery, now));
    CALDERMOSS_CHECK(supersede(discovery, chosen));
  } else {
    // Runs before the floor is raised: if cancelling fails, the old floor stays and the same
    // discovery can be offered again.
    CALDERMOSS_CHECK(supersede(discovery, chosen));
    CALDERMOSS_TRY(bytes, floor_bytes({discovery.generation, discovery.sha256}));
    CALDERMOSS_CHECK(validate());
    CALDERMOSS_CHECK(inside_window(discovery, now));
    const auto path = store_path_ / floor_name(environment);
    // The floor goes to disk before the pin. An interruption between the two leaves a mismatch
    // that selection() reports, not a new selection without the floor protecting it.
    CALDERMOSS_CHECK(write_file(floor_name(environment), bytes));
    // Read back and compared byte for byte, so that the pin is not written on top of a floor that
    // did not arrive intact.
    CALDERMOSS_TRY(written, read_bounded(path, kSmallRecordCap));
    if (!written || *written != bytes)
      return fail(UpdateError::storage_failed);
    CALDERMOSS_CHECK(validate());
    // A record that expired while it was written is not taken.
    CALDERMOSS_CHECK(inside_window(discovery, now));
  }
  // Both branches end here, so the pin always carries the hash of the floor now on disk.
  CALDERMOSS_TRY(pin, pin_bytes({discovery.sha256, chosen}));
  CALDERMOSS_CHECK(write_file(selection_name(environment), pin));
  return validate();
}

// Here a missing file is an error, unlike the floor, where it means none. The bytes are returned
// unparsed under the larger catalog limit.
std::expected<std::string, UpdateError> TransactionStore::renewal_bytes(
    Environment environment) const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_TRY(bytes, read_bounded(store_path_ / ready_catalog_name(environment), kCatalogCap));
  if (!bytes)
    return fail(UpdateError::stage_invalid);
  return std::move(*bytes);
}

// The text is stored as given, without parsing it. The store is validated again afterwards, so
// success also means that the directories and lock were still the same after the write.
std::expected<void, UpdateError> TransactionStore::write_renewal(Environment environment,
                                                                 std::string_view catalog) const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_CHECK(write_file(ready_catalog_name(environment), catalog));
  return validate();
}

}  // namespace caldermoss::app_updates::transaction_store

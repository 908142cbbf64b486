// The discovery files of the update store: per environment, the floor of the newest discovery
// record accepted and the selection pinned from it.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::transaction_store {
namespace {

using runtime::requirements::kMaxExactInteger;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

std::string floor_name(Environment environment) {
  return fmt::format("discovery-floor-{}.json", catalog_contracts::to_string(environment));
}
std::string selection_name(Environment environment) {
  return fmt::format("selection-{}.json", catalog_contracts::to_string(environment));
}
std::string ready_catalog_name(Environment environment) {
  return fmt::format("ready-catalog-{}.json", catalog_contracts::to_string(environment));
}

const json::ReadOptions kStrict{.max_bytes = kSmallRecordCap};

// The pin stores the digest of the discovery record beside the selection taken from it, so
// selection() can tell a pin that belongs to the current floor from one left by an earlier record.
struct SelectionPin {
  std::string discovery_sha256;
  Selection selection;
};

namespace record = json::record;

constexpr record::Options kShape{.array_form = false, .located = true};

constexpr auto kFloor = record::fields<DiscoveryFloor>(
    kShape, record::required<record::U64>("generation", &DiscoveryFloor::generation),
    record::required<record::Text>("sha256", &DiscoveryFloor::sha256));

constexpr auto kPin = record::fields<SelectionPin>(
    kShape, record::required<record::Text>("discoverySha256", &SelectionPin::discovery_sha256),
    record::required<record::Calls<discovery_check::read_selection>>("selection",
                                                                     &SelectionPin::selection));

// The description is a template argument by reference, so the field list fixes the type of value
// at compile time. A value that cannot be serialised counts as storage_failed, as a failed write
// does.
template <const auto& Description>
std::expected<std::string, UpdateError> record_bytes(
    const typename record::Of<Description>::type& value) {
  auto bytes = json::write(record::write(Description, value));
  if (!bytes)
    return fail(UpdateError::storage_failed);
  return std::move(*bytes);
}

std::expected<std::string, UpdateError> floor_bytes(const DiscoveryFloor& floor) {
  return record_bytes<kFloor>(floor);
}

std::expected<std::string, UpdateError> pin_bytes(const SelectionPin& pin) {
  return record_bytes<kPin>(pin);
}

// The window is half open: with issued_at 100 and expires_at 200, 100 and 199 pass while 99 and
// 200 give expired. The clock is asked on each call, and its own failure is returned unchanged.
std::expected<void, UpdateError> inside_window(const CheckedDiscovery& discovery,
                                               const UnixClock& now) {
  CALDERMOSS_TRY(seconds, now());
  if (seconds < discovery.issued_at || seconds >= discovery.expires_at)
    return fail(UpdateError::expired);
  return {};
}

}  // namespace

// A missing file is an empty result, meaning no floor is recorded yet; a file that is present but
// malformed is storage_failed. This does not call validate() itself, so callers do that first.
std::expected<std::optional<DiscoveryFloor>, UpdateError> TransactionStore::discovery_floor(
    Environment environment) const {
  CALDERMOSS_TRY(bytes, read_bounded(store_path_ / floor_name(environment), kSmallRecordCap));
  if (!bytes)
    return std::nullopt;
  auto floor = record::read_text(kFloor, *bytes, kStrict);
  // With exactly 64 lower-case hex digits there is one spelling per digest, which lets the callers
  // compare digests as plain strings.
  if (!floor || floor->generation < 1 || floor->generation > kMaxExactInteger ||
      floor->sha256.size() != 64 || !digest::is_lower_hex(floor->sha256))
    return fail(UpdateError::storage_failed);
  return std::optional(std::move(*floor));
}

std::expected<std::optional<Selection>, UpdateError> TransactionStore::selection(
    Environment environment) const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_TRY(floor, discovery_floor(environment));
  CALDERMOSS_TRY(bytes, read_bounded(store_path_ / selection_name(environment), kSmallRecordCap));
  // A crash between the floor and the pin leaves one without the other.
  if (!floor || !bytes) {
    // Neither file means nothing is pinned. One alone is a mismatch, so check_selection refuses
    // the release and does not treat it as unpinned; accepting a discovery again writes the
    // missing half.
    if (floor || bytes)
      return fail(UpdateError::requirement_mismatch);
    return std::nullopt;
  }
  auto pin = record::read_text(kPin, *bytes, kStrict);
  if (!pin)
    return fail(UpdateError::storage_failed);
  // If the floor moved to generation 8 and the process stopped there, the pin still carries the
  // digest of generation 7 and is refused here. Accepting the generation 8 record again repairs
  // it.
  if (pin->discovery_sha256 != floor->sha256 || !pin->selection.valid())
    return fail(UpdateError::requirement_mismatch);
  return std::optional(std::move(pin->selection));
}

// Without a pin every binding passes; with one, the selection itself decides. An inconsistent
// floor and pin come back as an error, not as unpinned.
std::expected<void, UpdateError> TransactionStore::check_selection(
    const ReleaseBinding& binding) const {
  CALDERMOSS_TRY(pinned, selection(binding.environment));
  if (pinned && !pinned->permits(binding))
    return fail(UpdateError::requirement_mismatch);
  return {};
}

std::expected<void, UpdateError> TransactionStore::supersede(const CheckedDiscovery& discovery,
                                                             const Selection& chosen) const {
  CALDERMOSS_TRY(stored, read());
  if (!stored)
    return {};
  const TransactionRecord& record = *stored;
  const ReleaseBinding& binding = record.binding;
  // Just a ready update for the same environment is cancelled, and not when its version is the one
  // already running. Records at other stages are left as they are.
  if (binding.environment != discovery.environment ||
      record.stage != transaction_state::TransactionStage::ready ||
      binding.app_version == runtime::requirements::build::app_version())
    return {};
  // The ready release stays if the choice names a version, catalog and source and both version and
  // source match. A choice lacking one of the three cancels it.
  if (chosen.version && chosen.catalog && *chosen.version == binding.app_version && chosen.source &&
      *chosen.source == binding.source_commit)
    return {};
  // The ready release is no longer the one chosen: it must not be installed.
  TransactionRecord cancelled = record;
  // A continuing write needs the stored revision plus one: a record read at revision 4 is written
  // as 5 with 4 expected. The installed application plays no part in that mode, hence the nullopt
  // below.
  cancelled.revision = record.revision + 1;
  cancelled.stage = transaction_state::TransactionStage::failed;
  cancelled.failure_code = std::string(error::code(UpdateError::cancelled));
  return write_with_installed_app(cancelled, WriteMode::continuing, record.revision, std::nullopt);
}

// With a floor at generation 7, a record of generation 6 is refused, 7 with the same digest just
// renews the pin, 7 with another digest is refused, and 8 moves the floor and then the pin.
std::expected<void, UpdateError> TransactionStore::accept_selection(
    const CheckedDiscovery& discovery, const Selection& chosen, const UnixClock& now) const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_CHECK(inside_window(discovery, now));
  const Environment environment = discovery.environment;
  CALDERMOSS_TRY(floor, discovery_floor(environment));
  if (floor && floor->generation > discovery.generation)
    return fail(UpdateError::replay_rejected);
  if (floor && floor->generation == discovery.generation) {
    if (floor->sha256 != discovery.sha256)
      return fail(UpdateError::replay_rejected);
    CALDERMOSS_CHECK(inside_window(discovery, now));
    CALDERMOSS_CHECK(supersede(discovery, chosen));
  } else {
    // Cancelling comes before the floor moves, so if it fails the old floor still stands and the
    // same record can be accepted again.
    CALDERMOSS_CHECK(supersede(discovery, chosen));
    CALDERMOSS_TRY(bytes, floor_bytes({discovery.generation, discovery.sha256}));
    CALDERMOSS_CHECK(validate());
    CALDERMOSS_CHECK(inside_window(discovery, now));
    const auto path = store_path_ / floor_name(environment);
    CALDERMOSS_CHECK(write_file(floor_name(environment), bytes));
    CALDERMOSS_TRY(written, read_bounded(path, kSmallRecordCap));
    if (!written || *written != bytes)
      return fail(UpdateError::storage_failed);
    // If the record has expired by now, the floor has already moved but no pin follows, so
    // selection() reports a mismatch until a discovery is accepted in full.
    CALDERMOSS_CHECK(validate());
    // A record that expired while it was written is not taken.
    CALDERMOSS_CHECK(inside_window(discovery, now));
  }
  // The pin goes last and carries the digest the floor now holds, which is what makes the pair
  // valid for selection().
  CALDERMOSS_TRY(pin, pin_bytes({discovery.sha256, chosen}));
  CALDERMOSS_CHECK(write_file(selection_name(environment), pin));
  return validate();
}

// Here a missing file is an error, stage_invalid. The bytes are returned as stored, without being
// parsed.
std::expected<std::string, UpdateError> TransactionStore::renewal_bytes(
    Environment environment) const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_TRY(bytes, read_bounded(store_path_ / ready_catalog_name(environment), kCatalogCap));
  if (!bytes)
    return fail(UpdateError::stage_invalid);
  return std::move(*bytes);
}

// The catalog is written as given; renewal_bytes refuses one above kCatalogCap, so callers must
// keep within it.
std::expected<void, UpdateError> TransactionStore::write_renewal(Environment environment,
                                                                 std::string_view catalog) const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_CHECK(write_file(ready_catalog_name(environment), catalog));
  return validate();
}

}  // namespace caldermoss::updates::transaction_store

/*
 * Defines what a valid transaction record is and how it is turned into JSON and back. read_record
 * checks the shape through the field table, and validate then checks the values and how they
 * agree, so a record read from disk needs both calls in that order. stage_rules ties the optional
 * members to the stage. A separate check decides whether a download from another environment may
 * follow the record.
 */
#include "updates/transaction/state/transaction_state.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"

namespace caldermoss::updates::transaction_state {
namespace {

using runtime::requirements::kMaxExactInteger;
using Stage = TransactionStage;

constexpr std::string_view kRecoveryCode = "UPDATE_INSTALLER_RECOVERY_REQUIRED";

std::unexpected<UpdateError> invalid() {
  return std::unexpected(UpdateError::transaction_invalid);
}

bool sha256_text(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

bool counted(std::uint64_t n) {
  return n >= 1 && n <= kMaxExactInteger;
}

// A runtime version key kept beside the active one: a plain directory name.
bool version_key(std::string_view key) {
  // The names . and .. consist of allowed characters but would mean a directory itself or its
  // parent, so they are refused by name. A separator fails in the loop: 1.2.0-ab12 passes, while
  // ../x stops at the slash.
  if (key.empty() || key.size() > 260 || key == "." || key == "..")
    return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

bool optional_version_key(const std::optional<std::string>& key) {
  return !key || version_key(*key);
}

// What each stage requires of the members that only some stages carry.
bool stage_rules(const TransactionRecord& r) {
  const bool no_failure = !r.failure_code.has_value();
  switch (r.stage) {
    // A staging record may or may not have a candidate; from ready to healthy one is required.
    case Stage::staging:
      return !r.activation && !r.settlement && !r.retired && no_failure;
    case Stage::ready:
      return r.candidate && !r.activation && !r.settlement && !r.retired && no_failure;
    // With a settlement the failure code may be absent or the recovery code; without one it has to
    // be the recovery code. Other codes are refused in both cases.
    case Stage::installing:
      if (!r.candidate || r.activation || r.retired)
        return false;
      // Without an owner the installation can only be recovered with the signed installer.
      return r.settlement ? (no_failure || *r.failure_code == kRecoveryCode)
                          : (!no_failure && *r.failure_code == kRecoveryCode);
    case Stage::activated:
      return r.candidate && r.activation && !r.retired && no_failure;
    // retired is an optional bool and is tested for presence here, so a recorded false is accepted
    // and an unset one is not.
    case Stage::healthy:
      return r.candidate && r.activation && r.retired && no_failure;
    // The other members are left unchecked, so a record can fail from different stages and keep
    // what it had. retire_damaged_stage relies on this for the candidate.
    case Stage::failed:
      return !no_failure && valid_failure(*r.failure_code);
  }
  return false;
}

namespace record = json::record;
using record::Text;
using record::U64;

constexpr record::Options kShape{.array_form = false, .located = true};

constexpr auto kSettlement = record::fields<OwnerSettlement>(
    kShape, record::required<record::Int<std::int32_t>>("nativePid", &OwnerSettlement::native_pid),
    record::required<U64>("sidecarGeneration", &OwnerSettlement::sidecar_generation),
    record::required<U64>("attempt", &OwnerSettlement::attempt));

using Transport = record::Calls<transaction_predecessor::read_predecessor>;
using R = TransactionRecord;
// One table serves both reading and writing, so a name cannot differ between them. A new member of
// the record is neither stored nor read until it has an entry here.
constexpr auto kRecord = record::fields<R>(
    kShape, record::required<record::Int<std::uint8_t>>("schemaVersion", &R::schema_version),
    record::required<Text>("id", &R::id), record::required<U64>("revision", &R::revision),
    record::required<record::Calls<catalog::read_binding>>("binding", &R::binding),
    record::required<record::Calls<catalog_contracts::read_catalog_reference>>("reference",
                                                                               &R::reference),
    record::nullable<Transport>("predecessor", &R::predecessor),
    record::optional<Transport>("retainedTransport", &R::retained_transport),
    record::required<record::Name<Stage, "unknown stage">>("stage", &R::stage),
    record::nullable<record::Calls<runtime::update_runtime::read_candidate>>("candidate",
                                                                             &R::candidate),
    record::elided<record::Bool>("downloadedRepair", &R::downloaded_repair),
    record::nullable<record::Calls<runtime::update_runtime::read_activation>>("activation",
                                                                              &R::activation),
    record::nullable<record::Of<kSettlement>>("settlement", &R::settlement),
    record::nullable<record::Bool>("retired", &R::retired),
    record::nullable<Text>("failureCode", &R::failure_code));

}  // namespace

bool valid_failure(std::string_view text) {
  return error::from_code(text).has_value();
}

// Version 3.2 with build id ab12 gives 3.2-ab12. validate requires the candidate's key and the
// activation's active key to equal this text.
std::string runtime_key(const AppRuntimeRequirement& requirement) {
  return requirement.runtime.version + "-" + requirement.runtime.build_id;
}

AppRuntimeRequirement TransactionRecord::requirement() const {
  return transaction_predecessor::binding_requirement(binding, binding.runtime);
}

std::expected<void, UpdateError> TransactionRecord::validate(
    const EnvironmentOrigins& origins) const {
  if (schema_version != 1 || !staging_paths::valid_transaction_id(id) || !counted(revision))
    return invalid();
  if (!counted(binding.generation) || binding.channel != "stable" ||
      !sha256_text(binding.catalog_sha256) || !sha256_text(binding.updater_sha256))
    return invalid();
  // The reference repeats the generation and hash of the binding, and the two copies have to
  // agree.
  if (reference.schema_version != 1 || reference.generation != binding.generation ||
      !sha256_text(reference.sha256) || reference.sha256 != binding.catalog_sha256)
    return invalid();
  // The URL is rebuilt from the origin of the record's environment and compared, so a stored one
  // with a different host or path is refused.
  if (reference.url !=
      transaction_predecessor::catalog_url(origins.of(binding.environment), binding.generation))
    return invalid();
  const AppRuntimeRequirement required = requirement();
  if (!required.validate())
    return invalid();
  if (predecessor)
    CALDERMOSS_CHECK(predecessor->validate(id, binding, origins));
  // A retained transport and a predecessor exclude each other, and the former is accepted only
  // once the update is activated or healthy.
  if (retained_transport) {
    CALDERMOSS_CHECK(retained_transport->validate(id, binding, origins));
    if (predecessor || (stage != Stage::activated && stage != Stage::healthy))
      return invalid();
  }
  const std::string key = runtime_key(required);
  if (candidate && (candidate->schema_version != 1 || candidate->key != key ||
                    candidate->requirement != required))
    return invalid();
  if (activation &&
      (activation->schema_version != 1 || activation->requirement != required ||
       activation->active_key != key || !optional_version_key(activation->previous_key) ||
       !optional_version_key(activation->replacement_key)))
    return invalid();
  // sidecar_generation may be 0, while a pid and an attempt start at 1.
  if (settlement &&
      (settlement->native_pid < 1 || settlement->sidecar_generation > kMaxExactInteger ||
       !counted(settlement->attempt)))
    return invalid();
  if (!stage_rules(*this))
    return invalid();
  return {};
}

bool TransactionRecord::activated_installation(
    const std::optional<AppRuntimeRequirement>& installed) const {
  return stage == Stage::activated && installed && *installed == requirement();
}

// A missing packaged requirement becomes an empty optional, while other failures are kept as an
// error in requirement for the caller to meet.
BuiltIn BuiltIn::current() {
  BuiltIn out{std::optional<AppRuntimeRequirement>{},
              std::string(runtime::requirements::build::app_version())};
  auto packaged = runtime::requirements::packaged_requirement();
  if (packaged)
    out.requirement = std::optional(std::move(*packaged));
  else if (packaged.error() != runtime::error::codes::requirement_missing)
    out.requirement = std::unexpected(error::runtime_error(packaged.error()));
  return out;
}

std::expected<void, UpdateError> check_download_environment(
    const TransactionRecord& record, Environment environment,
    const std::optional<AppRuntimeRequirement>& installed, const BuiltIn& built_in) {
  if (record.binding.environment == environment)
    return {};
  // A staging build of this target may be followed by a production download once it runs.
  const bool promotion = record.binding.environment == Environment::staging &&
                         record.binding.app_target == catalog_contracts::kRunningTarget &&
                         environment == Environment::production;
  // An activated record is judged by the installed requirement passed in, before built_in is
  // looked at, so an error held there does not matter on this path.
  if (promotion && record.activated_installation(installed))
    return {};
  CALDERMOSS_TRY(packaged, built_in.requirement);
  // A healthy record is judged by this build instead. With a healthy staging record for 1.4.0, a
  // production download passes if the build is 1.4.0 with the same requirement; a 1.5.0 build gets
  // requirement_mismatch.
  if (promotion && record.stage == Stage::healthy &&
      record.binding.app_version == built_in.app_version && packaged &&
      *packaged == record.requirement())
    return {};
  return std::unexpected(UpdateError::requirement_mismatch);
}

std::expected<void, UpdateError> TransactionRecord::check_download_environment(
    Environment environment, const std::optional<AppRuntimeRequirement>& installed) const {
  return transaction_state::check_download_environment(*this, environment, installed,
                                                       BuiltIn::current());
}

json::Value to_json(const TransactionRecord& transaction) {
  return record::write(kRecord, transaction);
}

std::expected<TransactionRecord, json::ReadError> read_record(const json::Value& value) {
  return record::read(kRecord, value);
}

}  // namespace caldermoss::updates::transaction_state

/*
 * Converts delivery records between JSON and C++ structs by means of constexpr descriptions, one
 * per struct, that pair a JSON member name with a struct field. The read functions and `to_json`
 * hand the same description to the record library, so a change to an entry alters both directions
 * at once. Larger descriptions are built from smaller ones: the list and recovery results both
 * hold deliveries described by `kDelivery`. Readers return an error value that the caller has to
 * check before using the result. The functions keep no state between calls.
 */
#include "projects/creation/deliveries/records.hpp"

#include <nlohmann/json.hpp>

#include "projects/creation/wire/wire.hpp"

namespace caldermoss::project_creation::deliveries {

using json::ReadError;

namespace {

namespace record = json::record;
using record::Name;
using record::or_null;
using record::required;
using record::Text;
using wire::kForm;

using D = ProjectDeliveryRecord;
// Three choices are made per entry: the JSON name, the field, and whether the value may be
// missing. `required` refuses a missing member, while `or_null` fills a std::optional and still
// writes the key, with null, when it is empty. An entry's kind therefore has to match the field's
// type in the struct: turning a field into an optional means changing its entry here too. `Name`
// entries accept only the words in the enum's name table, whereas `status` is plain text and takes
// any word.
constexpr auto kDelivery = record::fields<D>(
    kForm, required<Text>("deliveryId", &D::delivery_id),
    required<Text>("projectId", &D::project_id), or_null<Text>("taskId", &D::task_id),
    or_null<Text>("resultId", &D::result_id), required<Text>("resourceId", &D::resource_id),
    required<Name<ProjectDeliveryRole>>("deliveryRole", &D::delivery_role),
    or_null<Text>("finalFileOutcomeId", &D::final_file_outcome_id),
    or_null<Name<ProjectDeliveryFinalFileDisposition>>("finalFileDisposition",
                                                       &D::final_file_disposition),
    required<Text>("displayName", &D::display_name),
    required<Text>("relativePath", &D::relative_path), required<Text>("sha256", &D::sha256),
    required<record::U64>("byteSize", &D::byte_size), or_null<Text>("mimeType", &D::mime_type),
    required<Text>("status", &D::status), or_null<Text>("failureReason", &D::failure_reason),
    or_null<Text>("publishedAt", &D::published_at),
    required<record::Bool>("retryable", &D::retryable),
    required<Text>("repositoryBackupStatus", &D::repository_backup_status),
    or_null<Text>("repositoryBackupDetail", &D::repository_backup_detail),
    required<record::Bool>("superseded", &D::superseded),
    required<Name<ProjectDeliveryAcceptanceState>>("acceptanceState", &D::acceptance_state));
using Deliveries = record::List<record::Of<kDelivery>>;

constexpr auto kList = record::fields<ProjectDeliveryListResult>(
    kForm, required<Deliveries>("deliveries", &ProjectDeliveryListResult::deliveries));

// The number is stored as sent, not worked out from the length of `deliveries`. It has to fit 32
// bits: 4294967295 is read, 4294967296 is refused.
constexpr auto kRecovery = record::fields<ProjectDeliveryRecoveryResult>(
    kForm,
    required<record::Int<std::uint32_t>>("recovered", &ProjectDeliveryRecoveryResult::recovered),
    required<Deliveries>("deliveries", &ProjectDeliveryRecoveryResult::deliveries));

using C = ProjectDeliveryRecoveryCandidate;
// Two kinds of optional member meet here. With neither value set, the written candidate has
// `"mimeType": null` but no `finalFileOutcomeId` key at all, because `optional` drops the key
// where `or_null` keeps it.
constexpr auto kCandidate = record::fields<C>(
    kForm, required<Text>("resourceId", &C::resource_id), required<Text>("taskId", &C::task_id),
    required<Text>("resultId", &C::result_id), required<Text>("displayName", &C::display_name),
    required<record::U64>("byteSize", &C::byte_size), or_null<Text>("mimeType", &C::mime_type),
    required<Name<ProjectDeliveryRole>>("suggestedRole", &C::suggested_role),
    required<Text>("suggestedPath", &C::suggested_path),
    record::optional<Text>("finalFileOutcomeId", &C::final_file_outcome_id));

constexpr auto kCandidates = record::fields<ProjectDeliveryRecoveryCandidates>(
    kForm, required<record::List<record::Of<kCandidate>>>(
               "candidates", &ProjectDeliveryRecoveryCandidates::candidates));

using E = ProjectDeliveryExportResult;
// `exported` and `fileName` have to be present even when nothing was exported; only
// `unrevealedPath` may be missing.
constexpr auto kExport =
    record::fields<E>(kForm, required<record::Bool>("exported", &E::exported),
                      required<Text>("fileName", &E::file_name),
                      record::optional<Text>("unrevealedPath", &E::unrevealed_path));

using A = ProjectDeliveryActionResult;
// Both flags have three states: true, false and not reported. An empty object `{}` is read with
// both unset, and is written back with both keys present and null.
constexpr auto kAction = record::fields<A>(kForm, or_null<record::Bool>("opened", &A::opened),
                                           or_null<record::Bool>("revealed", &A::revealed));

constexpr auto kSettings = record::fields<ProjectDeliverySettings>(
    kForm, required<Text>("directory", &ProjectDeliverySettings::directory));

using I = ProjectDeliveryRecoveryInput;
// Serves both directions of a recovery: `from_json_arg` reads the page's entries with it and
// `to_json` writes the request body with it, so a renamed member changes what the page has to send
// as well.
constexpr auto kInput =
    record::fields<I>(kForm, required<Text>("resourceId", &I::resource_id),
                      required<Name<ProjectDeliveryRole>>("role", &I::role),
                      record::optional<Text>("finalFileOutcomeId", &I::final_file_outcome_id),
                      required<Text>("displayName", &I::display_name),
                      required<Text>("deliveryPath", &I::delivery_path));

}  // namespace

// Takes a path, unlike the other readers here, so that a delivery nested in a larger document can
// report errors at its place in that document. With the default empty path, errors are located
// from the delivery itself.
std::expected<ProjectDeliveryRecord, ReadError> read_delivery(const json::Value& value,
                                                              std::string path) {
  return record::Of<kDelivery>::read(value, path);
}

json::Value to_json(const ProjectDeliveryRecord& delivery) {
  return record::write(kDelivery, delivery);
}

std::expected<ProjectDeliveryListResult, ReadError> read_list_result(const json::Value& value) {
  return record::read(kList, value);
}

json::Value to_json(const ProjectDeliveryListResult& result) {
  return record::write(kList, result);
}

std::expected<ProjectDeliveryRecoveryResult, ReadError> read_recovery_result(
    const json::Value& value) {
  return record::read(kRecovery, value);
}

json::Value to_json(const ProjectDeliveryRecoveryResult& result) {
  return record::write(kRecovery, result);
}

std::expected<ProjectDeliveryRecoveryCandidates, ReadError> read_recovery_candidates(
    const json::Value& value) {
  return record::read(kCandidates, value);
}

json::Value to_json(const ProjectDeliveryRecoveryCandidates& result) {
  return record::write(kCandidates, result);
}

std::expected<ProjectDeliveryExportResult, ReadError> read_export_result(const json::Value& value) {
  return record::read(kExport, value);
}

json::Value to_json(const ProjectDeliveryExportResult& result) {
  return record::write(kExport, result);
}

std::expected<ProjectDeliveryActionResult, ReadError> read_action_result(const json::Value& value) {
  return record::read(kAction, value);
}

json::Value to_json(const ProjectDeliveryActionResult& result) {
  return record::write(kAction, result);
}

std::expected<ProjectDeliverySettings, ReadError> read_settings(const json::Value& value) {
  return record::read(kSettings, value);
}

json::Value to_json(const ProjectDeliverySettings& settings) {
  return record::write(kSettings, settings);
}

json::Value to_json(const ProjectDeliveryRecoveryInput& input) {
  return record::write(kInput, input);
}

// Reports failure as plain text instead of a ReadError, so the error's path and message are joined
// into one string.
std::expected<ProjectDeliveryRecoveryInputs, std::string>
ProjectDeliveryRecoveryInputs::from_json_arg(const json::Value& value) {
  // Checked first so that an argument of the wrong shape, such as a single object, gets this
  // sentence without a path in front.
  if (!value.is_array())
    return std::unexpected(std::string("expected an array of delivery inputs"));
  // The argument's name is the starting path, so an error inside an entry is reported under
  // `deliveries`. One unreadable entry refuses the whole argument, and no partial list is
  // returned.
  auto inputs = record::List<record::Of<kInput>>::read(value, "deliveries");
  if (!inputs)
    return std::unexpected(inputs.error().path + ": " + inputs.error().message);
  return ProjectDeliveryRecoveryInputs{std::move(*inputs)};
}

}  // namespace caldermoss::project_creation::deliveries

/*
 * Asks the agent service how a project's preview environment is delivered and reduces the answer
 * to a yes or no. The reply is read into one of two variants by its tag, then checked against the
 * project that was asked about. Anything that does not fit ends as an error rather than as a
 * default choice.
 */
#include "previews/import_environment/import_environment.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "previews/requests/requests.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::previews::import_environment {

namespace {

namespace record = json::record;
using record::Text;

// Each variant names every member it takes besides its tag.
constexpr record::Options kVariant{.array_form = false, .tag = "kind", .located = true};
// The table checks only shape and type; the receipt's format and the revision's range are left to
// validate_admission.
constexpr auto kNative = record::fields<NativeImport>(
    kVariant, record::required<Text>("projectId", &NativeImport::project_id),
    record::required<Text>("receiptRef", &NativeImport::receipt_ref),
    record::or_null<record::U64>("secretRevision", &NativeImport::secret_revision));
constexpr auto kLegacy =
    record::fields<Legacy>(kVariant, record::required<Text>("projectId", &Legacy::project_id));

}  // namespace

// The tag is read first and picks the field table for the rest of the object. A kind other than
// the two known ones is an error located at that member.
std::expected<EnvironmentAdmission, json::ReadError> read_admission(const json::Value& v) {
  CALDERMOSS_TRY(kind, record::read_tag(v, kVariant));
  if (kind == "native_import")
    return record::read(kNative, v);
  if (kind == "legacy")
    return record::read(kLegacy, v);
  return std::unexpected(json::ReadError::invalid("kind", "unknown variant"));
}

std::expected<bool, std::string> validate_admission(const EnvironmentAdmission& admission,
                                                    std::string_view project_id) {
  // A legacy admission of another project falls through to the error at the end; it does not count
  // as false.
  if (const auto* legacy = std::get_if<Legacy>(&admission); legacy) {
    if (legacy->project_id == project_id)
      return false;
  } else {
    const auto& native = std::get<NativeImport>(admission);
    // A missing revision is treated as 0 and passes. The largest accepted one is 9007199254740991,
    // so 9007199254740992 is refused.
    if (native.project_id == project_id && safe_text::uuid(native.receipt_ref) &&
        native.secret_revision.value_or(0) <= kMaxSecretRevision)
      return true;
  }
  return std::unexpected(std::string(kNeedsConfirmationText));
}

// False is a successful answer here, so callers must test the expected for an error before they
// look at the bool. Failures of the request or the reader are returned before validation is
// reached.
std::expected<bool, std::string> native_delivery(const sidecar::SidecarSupervisor& supervisor,
                                                 std::string_view project_id,
                                                 const requests::Limit& limit) {
  CALDERMOSS_TRY(admission,
                 requests::request<EnvironmentAdmission>(
                     supervisor, requests::Method::get,
                     requests::project_path(project_id) + "/preview-environment-admission",
                     read_admission, nullptr, limit));
  return validate_admission(admission, project_id);
}

}  // namespace caldermoss::previews::import_environment

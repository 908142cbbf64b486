/*
 * Asks the sidecar how a project's environment is admitted and reduces the answer to a bool: true
 * for a native import, false for a legacy project. read_admission parses the response into one of
 * the two variants, and validate_admission then checks that it belongs to the project asked about.
 * False is a valid answer, and failures travel as error text.
 */
#include "project_previews/import_environment/import_environment.hpp"

#include <nlohmann/json.hpp>

#include "project_previews/requests/requests.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_previews::import_environment {

std::expected<EnvironmentAdmission, json::ReadError> read_admission(const json::Value& v) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(v, json::UnknownMembers::reject));
  CALDERMOSS_TRY(kind, r.string("kind"));
  if (kind == "native_import") {
    NativeImport native;
    CALDERMOSS_TRY_ASSIGN(native.project_id, r.string("projectId"));
    CALDERMOSS_TRY_ASSIGN(native.receipt_ref, r.string("receiptRef"));
    // A missing revision stays unset and is treated as 0 during validation.
    CALDERMOSS_TRY_ASSIGN(native.secret_revision, r.optional_u64("secretRevision"));
    CALDERMOSS_CHECK(r.finish());
    return native;
  }
  if (kind == "legacy") {
    Legacy legacy;
    CALDERMOSS_TRY_ASSIGN(legacy.project_id, r.string("projectId"));
    CALDERMOSS_CHECK(r.finish());
    return legacy;
  }
  return std::unexpected(json::ReadError::invalid("kind", "unknown variant"));
}

std::expected<bool, std::string> validate_admission(const EnvironmentAdmission& admission,
                                                    std::string_view project_id) {
  // A legacy answer for another project falls through to the same error as an unacceptable native
  // one.
  if (const auto* legacy = std::get_if<Legacy>(&admission); legacy) {
    if (legacy->project_id == project_id)
      return false;
  } else {
    const auto& native = std::get<NativeImport>(admission);
    // The revision limit is inclusive, and a missing revision passes.
    if (native.project_id == project_id && safe_text::uuid(native.receipt_ref) &&
        native.secret_revision.value_or(0) <= kMaxSecretRevision)
      return true;
  }
  return std::unexpected(std::string(kNeedsConfirmationText));
}

std::expected<bool, std::string> native_delivery(const sidecar::SidecarSupervisor& supervisor,
                                                 std::string_view project_id,
                                                 const requests::Limit& limit) {
  // A failed request returns here with its own error, before any validation.
  CALDERMOSS_TRY(admission,
                 requests::request<EnvironmentAdmission>(
                     supervisor, requests::Method::get,
                     requests::project_path(project_id) + "/preview-environment-admission",
                     read_admission, nullptr, limit));
  return validate_admission(admission, project_id);
}

}  // namespace caldermoss::project_previews::import_environment

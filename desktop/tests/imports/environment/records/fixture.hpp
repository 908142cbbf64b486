/*
 * Builds small, valid records that agree with each other through fixed numbers, so that a test can
 * copy one, change a single field and know what caused the outcome. The same number means the same
 * thing across builders: files are ref(101) and ref(102), requirements ref(201) and ref(202), the
 * snapshot ref(301). The helpers at the end pick the JSON form from the record's type, so tests
 * call read and written without naming a form. Changing a number here reaches the tests that
 * repeat it as a literal.
 */
#pragma once

// Valid environment records to change one thing at a time, and small reading helpers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imports/environment/input/environment_input.hpp"
#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/types/environment_types.hpp"
#include "imports/environment/view/environment_view.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::environment_fixture {

using namespace environment_types;
using Json = nlohmann::ordered_json;

// This is 2^53 - 1, the largest bound below which a double still holds every whole number exactly;
// tests use kMax for the last accepted revision and kMax + 1 for the first refused one.
inline constexpr std::uint64_t kMax = 9007199254740991ULL;

// A distinct identifier in UUID form for each n.
inline std::string ref(unsigned n) {
  // Writes n in lower-case hexadecimal into the first and last groups, so ref(101) is
  // 00000065-0000-4000-8000-000000000065. The fixed 4 and 8 are the version and variant digits.
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n);
}
// Gives only the length and alphabet of a digest, not the hash of anything; another letter makes a
// second, different one.
inline std::string hex(std::size_t size, char c = 'a') {
  return std::string(size, c);
}

inline SourceEvidence proposal() {
  return {ref(900), 2, hex(64)};
}

// Numbers files from 100, so file(1, 0) is ref(101) with the label .env.1 and precedence 0.
inline EnvironmentFile file(unsigned n, std::uint64_t precedence) {
  return {ref(100 + n), fmt::format(".env.{}", n), precedence};
}

inline RequirementOrigin file_origin(unsigned n) {
  return {FileOrigin{ref(100 + n), 3}};
}

// Only the reference and the key follow the arguments. Origin and selected file are ref(101)
// whatever n is, so both requirements of configuration() point to its first file.
inline EnvironmentRequirement requirement(unsigned n, std::string key) {
  EnvironmentRequirement r;
  r.requirement_ref = ref(200 + n);
  r.key = std::move(key);
  r.classification = Classification::credential;
  r.required_for = {"web"};
  r.origins = {file_origin(1)};
  r.selected_file_ref = ref(101);
  r.state = RequirementState::found;
  return r;
}

// Has the reference, key and origin of requirement(1, "API_KEY"), so the two describe one
// requirement.
inline RequirementLead lead() {
  RequirementLead l;
  l.requirement_ref = ref(201);
  l.key = "API_KEY";
  l.required_for = {"web"};
  l.origins = {file_origin(1)};
  return l;
}

// The files and requirements listed here must keep covering each other: the selected file of each
// requirement, ref(101), is file(1, 0).
inline EnvironmentConfiguration configuration() {
  EnvironmentConfiguration c;
  c.import_ref = ref(1);
  c.source_revision = 4;
  c.baseline_sha = hex(40);
  c.proposal = proposal();
  c.configuration_ref = ref(300);
  c.environment_revision = 5;
  c.snapshot_proof_ref = ref(301);
  c.selection_digest = hex(64, 'b');
  c.files = {file(1, 0), file(2, 1)};
  c.requirements = {requirement(1, "API_KEY"), requirement(2, "DATABASE_URL")};
  c.reviewed_at = "2025-01-31T09:30:00Z";
  return c;
}

// Shares the snapshot, digest and files of configuration(). The first file gives the key and the
// second the error, so both lists are filled without one file being in both.
inline EnvironmentInspection inspection() {
  EnvironmentInspection i;
  i.import_ref = ref(1);
  i.revision = 7;
  i.source_revision = 4;
  i.proposal = proposal();
  i.selection_ref = ref(400);
  i.snapshot_proof_ref = ref(301);
  i.selection_digest = hex(64, 'b');
  i.files = {file(1, 0), file(2, 1)};
  i.keys = {{"API_KEY", ref(101), 1, Classification::credential, RequirementState::found,
             Comparison::absent}};
  i.errors = {{ref(102), std::nullopt, 0, ParseCode::invalid_key}};
  return i;
}

// One change to a valid record and whether the record is still valid after it.
template <class R>
struct Change {
  const char* what;
  std::function<void(R&)> change;
  bool valid;
};

template <class R>
void expect_validity(const R& base, const std::vector<Change<R>>& changes) {
  // Without this check a broken base would let every row that expects false pass for the wrong
  // reason. A failure leaves only this function; the calling test goes on.
  ASSERT_TRUE(base.valid());
  for (const auto& c : changes) {
    // A fresh copy for each row keeps one change from reaching the next.
    R changed = base;
    c.change(changed);
    EXPECT_EQ(changed.valid(), c.valid) << c.what;
  }
}

// The form of each record these tests read and write, so that a case names only its record.
environment_types::EnvironmentKeyForm form_of(const environment_types::EnvironmentKey*);
// These overloads need no body: they are named only inside decltype, which looks at the return
// type and calls nothing. A record needs its overload here before read or written can take it.
environment_types::EnvironmentFileForm form_of(const environment_types::EnvironmentFile*);
environment_types::EnvironmentIssueForm form_of(const environment_types::EnvironmentIssue*);
environment_types::RequirementOriginForm form_of(const environment_types::RequirementOrigin*);
environment_types::RequirementLeadForm form_of(const environment_types::RequirementLead*);
environment_types::EnvironmentRequirementForm form_of(
    const environment_types::EnvironmentRequirement*);
environment_types::EnvironmentConfigurationForm form_of(
    const environment_types::EnvironmentConfiguration*);
environment_types::EnvironmentInspectionForm form_of(
    const environment_types::EnvironmentInspection*);
environment_input::ReviewInputForm form_of(const environment_input::ReviewInput*);
environment_input::InspectInputForm form_of(const environment_input::InspectInput*);
environment_input::RequestInputForm form_of(const environment_input::RequestInput*);
environment_input::ReconcileInputForm form_of(const environment_input::ReconcileInput*);
environment_input::SaveInputForm form_of(const environment_input::SaveInput*);
environment_input::SuspendInputForm form_of(const environment_input::SuspendInput*);
environment_input::ResumeInputForm form_of(const environment_input::ResumeInput*);
environment_private::EnvironmentAuthorityForm form_of(
    const environment_private::EnvironmentAuthority*);
environment_private::NativeEnvironmentKeyForm form_of(
    const environment_private::NativeEnvironmentKey*);
environment_private::NativeSaveIntentForm form_of(const environment_private::NativeSaveIntent*);
environment_private::NativeEnvironmentContextForm form_of(
    const environment_private::NativeEnvironmentContext*);
environment_view::EnvironmentReceiptForm form_of(const environment_view::EnvironmentReceipt*);
environment_view::EnvironmentRequestForm form_of(const environment_view::EnvironmentRequest*);
environment_view::EnvironmentWorkflowUpdateForm form_of(
    const environment_view::EnvironmentWorkflowUpdate*);
environment_view::EnvironmentViewForm form_of(const environment_view::EnvironmentView*);

// The typed null pointer serves only to choose the overload by type; it is never followed.
template <class T>
using FormOf = decltype(form_of(static_cast<const T*>(nullptr)));

template <class T>
std::expected<T, json::ReadError> read(const Json& value) {
  return FormOf<T>::read(value);
}

template <class T>
Json written(const T& record) {
  Json out;
  FormOf<T>::write(record, out);
  return out;
}

}  // namespace caldermoss::imports::environment_fixture

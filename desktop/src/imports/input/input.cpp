/*
 * Holds the validity rules for import command arguments and ties each argument struct to the JSON
 * members it is read from. One constexpr table per struct names the members and says which may be
 * left out, and the form macros at the end bind the tables to the form types that decode takes.
 * The valid methods add what a table does not express, such as one member depending on another.
 */
#include "imports/input/input.hpp"

#include <nlohmann/json.hpp>

#include "imports/source/types/source_types.hpp"
#include "imports/types/forms.hpp"
#include "imports/workflow_commands/contract/contract.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::input {

bool ImportRef::valid() const {
  return safe_text::uuid(import_ref);
}

// The limit counts code points, not bytes: 2000 two-byte letters pass at 4000 bytes, 2001 letters
// do not. Text that yields no count is refused. Trimming serves only the emptiness test, so
// surrounding spaces count towards the limit.
bool valid_goal(std::string_view goal) {
  const auto count = text::code_point_count(goal);
  if (!count || *count > 2000 || text::contains_control(goal))
    return false;
  return !text::trim(goal).empty();
}

bool NativeRequest::valid() const {
  if (!safe_text::uuid(operation_id))
    return false;
  if (input.project_label && !workflow_commands::contract::valid_project_name(*input.project_label))
    return false;
  if (input.follow_up && !valid_goal(input.follow_up->goal))
    return false;
  // An absent source kind compares unequal to github, so a locator needs the kind stated outright.
  // The reverse is not required: a github request without a locator passes.
  if (input.github_locator && (input.source_kind != SourceKind::github ||
                               !source_types::valid_github_locator(*input.github_locator)))
    return false;
  return true;
}

namespace {

namespace record = json::record;
using json::ReadError;
using json::Value;
using record::omittable;
using record::required;

constexpr auto kImportRef = record::fields<input::ImportRef>(
    required<record::Text>("importRef", &input::ImportRef::import_ref));

constexpr auto kFollowUp = record::fields<input::FollowUp>(
    required<record::Enum<input::FollowUpKind>>("kind", &input::FollowUp::kind),
    required<record::Text>("goal", &input::FollowUp::goal));

constexpr auto kRequestInput = record::fields<input::RequestInput>(
    omittable<record::Enum<input::SourceKind>>("sourceKind", &input::RequestInput::source_kind),
    omittable<record::Text>("githubLocator", &input::RequestInput::github_locator),
    omittable<record::Text>("projectLabel", &input::RequestInput::project_label),
    omittable<record::Of<kFollowUp>>("followUp", &input::RequestInput::follow_up));

constexpr auto kNativeRequest = record::fields<input::NativeRequest>(
    required<record::Of<kRequestInput>>("input", &input::NativeRequest::input),
    required<record::Text>("operationId", &input::NativeRequest::operation_id));

constexpr auto kEmpty = record::fields<input::Empty>();

}  // namespace

// The object form or the array of the member values.
CALDERMOSS_IMPORT_FORM_OF(ImportRefForm, kImportRef, {})
CALDERMOSS_IMPORT_FORM_OF(FollowUpForm, kFollowUp, {})
CALDERMOSS_IMPORT_FORM_OF(RequestInputForm, kRequestInput, {})
CALDERMOSS_IMPORT_FORM_OF(NativeRequestForm, kNativeRequest, {})
CALDERMOSS_IMPORT_FORM_OF(EmptyForm, kEmpty, {})

}  // namespace caldermoss::imports::input

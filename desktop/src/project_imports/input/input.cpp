/*
 * Checks project import requests and converts them to and from JSON. Each reader opens an object
 * that rejects unknown members, takes out the members it knows, closes with finish() and stops at
 * the first error; the writers build the same shapes again. Reading settles shape and enum names
 * only. The limits on content sit in valid(), which no reader here calls, so a request that has
 * been read still has to be asked whether it is valid.
 */
#include "project_imports/input/input.hpp"

#include <nlohmann/json.hpp>

#include "project_imports/source_types/source_types.hpp"
#include "project_imports/workflow_commands/contract/contract.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::project_imports::input {

bool ImportRef::valid() const {
  return types::uuid(import_ref);
}

bool valid_goal(std::string_view goal) {
  // The limit counts code points, not bytes: 2000 two-byte letters take 4000 bytes and still pass,
  // while 2001 ASCII letters do not. A text whose code points cannot be counted is refused as
  // well.
  const auto count = text::code_point_count(goal);
  if (!count || *count > 2000 || text::contains_control(goal))
    return false;
  // A goal of nothing but spaces gets past the length check, so it is refused here. Only the test
  // trims; the caller's text keeps its outer spaces.
  return !text::trim(goal).empty();
}

bool NativeRequest::valid() const {
  if (!types::uuid(operation_id))
    return false;
  // The operation id is required, but each optional member is checked only when present, so an
  // empty input with a good id is valid.
  if (input.project_label && !workflow_commands::contract::valid_project_name(*input.project_label))
    return false;
  if (input.follow_up && !valid_goal(input.follow_up->goal))
    return false;
  // A locator needs the source kind to be stated as github. An absent kind compares unequal to
  // github, so a locator without any kind is refused too.
  if (input.github_locator && (input.source_kind != SourceKind::github ||
                               !source_types::valid_github_locator(*input.github_locator)))
    return false;
  return true;
}

}  // namespace caldermoss::project_imports::input

namespace caldermoss::project_imports::types {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::Value;
template <class T>
using Read = std::expected<T, ReadError>;

Read<ObjectReader> object_of(const Value& v, std::string_view path) {
  return ObjectReader::over(v, json::UnknownMembers::reject, std::string(path));
}

Read<std::string> text_of(const Value& v, std::string_view path) {
  return json::as_string(v, path);
}

}  // namespace

Read<input::ImportRef> JsonRecord<input::ImportRef>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  input::ImportRef ref;
  CALDERMOSS_TRY_ASSIGN(ref.import_ref, r.string("importRef"));
  // finish() must follow the last known member, because the reader can tell unknown members only
  // from those already asked for.
  CALDERMOSS_CHECK(r.finish());
  return ref;
}

void JsonRecord<input::ImportRef>::write(const input::ImportRef& ref, Value& out) {
  // The inner pair starts with a string, so the JSON library builds an object with one member
  // here, not an array.
  out = Value{{"importRef", ref.import_ref}};
}

Read<input::FollowUp> JsonRecord<input::FollowUp>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  input::FollowUp f;
  CALDERMOSS_TRY(kind, r.value("kind"));
  // The member's own path goes along, so an unknown kind is reported at the kind and not at the
  // follow-up around it.
  CALDERMOSS_TRY_ASSIGN(f.kind, read_enum<input::FollowUpKind>(*kind, r.member_path("kind")));
  CALDERMOSS_TRY_ASSIGN(f.goal, r.string("goal"));
  CALDERMOSS_CHECK(r.finish());
  return f;
}

void JsonRecord<input::FollowUp>::write(const input::FollowUp& f, Value& out) {
  out = Value{{"kind", std::string(named_enum::to_string(f.kind))}, {"goal", f.goal}};
}

Read<input::RequestInput> JsonRecord<input::RequestInput>::read(const Value& v,
                                                                std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  input::RequestInput in;
  CALDERMOSS_TRY_ASSIGN(in.source_kind,
                        optional_nonnull<input::SourceKind>(
                            r, "sourceKind", [](const Value& value, std::string_view p) {
                              return read_enum<input::SourceKind>(value, p);
                            }));
  CALDERMOSS_TRY_ASSIGN(in.github_locator,
                        optional_nonnull<std::string>(r, "githubLocator", text_of));
  CALDERMOSS_TRY_ASSIGN(in.project_label,
                        optional_nonnull<std::string>(r, "projectLabel", text_of));
  CALDERMOSS_TRY_ASSIGN(
      in.follow_up,
      optional_nonnull<input::FollowUp>(r, "followUp", [](const Value& value, std::string_view p) {
        return JsonRecord<input::FollowUp>::read(value, p);
      }));
  CALDERMOSS_CHECK(r.finish());
  return in;
}

void JsonRecord<input::RequestInput>::write(const input::RequestInput& in, Value& out) {
  // Starting from an empty object drops whatever `out` held and makes an input with no member set
  // come out as {} instead of null. Absent members are left out below, never written as null.
  out = Value::object();
  if (in.source_kind)
    out["sourceKind"] = std::string(named_enum::to_string(*in.source_kind));
  if (in.github_locator)
    out["githubLocator"] = *in.github_locator;
  if (in.project_label)
    out["projectLabel"] = *in.project_label;
  if (in.follow_up)
    JsonRecord<input::FollowUp>::write(*in.follow_up, out["followUp"]);
}

Read<input::NativeRequest> JsonRecord<input::NativeRequest>::read(const Value& v,
                                                                  std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  input::NativeRequest request;
  CALDERMOSS_TRY(in, r.value("input"));
  CALDERMOSS_TRY_ASSIGN(request.input,
                        JsonRecord<input::RequestInput>::read(*in, r.member_path("input")));
  CALDERMOSS_TRY_ASSIGN(request.operation_id, r.string("operationId"));
  CALDERMOSS_CHECK(r.finish());
  return request;
}

void JsonRecord<input::NativeRequest>::write(const input::NativeRequest& request, Value& out) {
  out = Value::object();
  JsonRecord<input::RequestInput>::write(request.input, out["input"]);
  out["operationId"] = request.operation_id;
}

Read<input::Empty> JsonRecord<input::Empty>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  // Nothing is asked for before finish(), so {} is the one object accepted.
  CALDERMOSS_CHECK(r.finish());
  return input::Empty{};
}

void JsonRecord<input::Empty>::write(const input::Empty&, Value& out) {
  out = Value::object();
}

}  // namespace caldermoss::project_imports::types

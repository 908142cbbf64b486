/*
 * Translates the phone part of a project preview, both its spec and its runtime state, between
 * JSON and typed records. Small templates handle required and optional enums, nested records and
 * the ios/android pair; the readers are built on them and hand down a path so that an error names
 * the member that failed. The first error ends the read, and no partly filled record comes back.
 * Variants are told apart by a status string that reader and writer must spell alike. Empty
 * optionals are written as null, which optional_enum and optional_nested read back as empty.
 */
#include "project_previews/phone_types/phone_types.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::project_previews::phone_types {
namespace {

using json::ObjectReader;
using json::UnknownMembers;
using json::Value;

// Puts the accepted names into the error text: for an Expo Go status it reads unknown variant,
// expected one of unverified, incompatible, qualified.
ReadError unknown_variant(std::string_view path, std::span<const std::string_view> names) {
  return ReadError::invalid(std::string(path),
                            fmt::format("unknown variant, expected one of {}",
                                        fmt::join(names.begin(), names.end(), ", ")));
}

// Reads the text, then looks the name up; a name that E does not have leaves the lookup empty and
// becomes an error. The path is used for errors only, and E{} serves to pick the enum_names
// overload by type.
template <named_enum::NamedEnum E>
Read<E> enum_of(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(text, json::as_string(v, path));
  if (auto value = named_enum::from_string<E>(text))
    return *value;
  return std::unexpected(unknown_variant(path, enum_names(E{})));
}

// Null is caught before enum_of so that it is reported as a null that is not allowed, apart from
// text that matches no name.
template <named_enum::NamedEnum E>
Read<E> required_enum(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::unexpected(
        ReadError{json::ReadErrorKind::wrong_type, "null is not allowed", r.member_path(name)});
  return enum_of<E>(*v, r.member_path(name));
}

// A missing member and a null both give an empty optional. A member that is present must still be
// valid: an unknown name is an error and does not turn into empty.
template <named_enum::NamedEnum E>
Read<std::optional<E>> optional_enum(ObjectReader& r, std::string_view name) {
  const Value* v = r.optional_value(name);
  if (v == nullptr || v->is_null())
    return std::optional<E>{};
  CALDERMOSS_TRY(value, enum_of<E>(*v, r.member_path(name)));
  return std::optional<E>{value};
}

// A required nested record read by `read`, null refused.
template <class F>
auto nested(ObjectReader& r, std::string_view name, F&& read)
    -> decltype(read(std::declval<const Value&>(), std::string{})) {
  // There is no null test at this point; the value goes to read as it is, and refusing null is
  // left to that reader.
  CALDERMOSS_TRY(v, r.value(name));
  return read(*v, r.member_path(name));
}

// Like optional_enum, but for records. The type is taken from the reader's own result:
// read_build_summary yields a PhoneTestAppBuildSummary, so the result here is an optional of that
// type. A record that is present but faulty fails the read.
template <class F>
auto optional_nested(ObjectReader& r, std::string_view name, F&& read)
    -> Read<std::optional<typename decltype(read(std::declval<const Value&>(),
                                                 std::string{}))::value_type>> {
  using T = typename decltype(read(std::declval<const Value&>(), std::string{}))::value_type;
  const Value* v = r.optional_value(name);
  if (v == nullptr || v->is_null())
    return std::optional<T>{};
  CALDERMOSS_TRY(value, read(*v, r.member_path(name)));
  return std::optional<T>{std::move(value)};
}

template <named_enum::NamedEnum E>
Value name_of(E e) {
  return std::string(named_enum::to_string(e));
}

// Mirror of optional_enum: empty becomes null, so the member is still written.
template <named_enum::NamedEnum E>
Value name_of(const std::optional<E>& e) {
  return e ? name_of(*e) : Value(nullptr);
}

Value text_or_null(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(nullptr);
}

// Joins several lambdas into one visitor for std::visit. The writers below give one lambda for
// each alternative, so a new alternative that none of them accepts stops the build instead of
// being written without a status.
template <class... T>
struct overloaded : T... {
  using T::operator()...;
};
template <class... T>
overloaded(T...) -> overloaded<T...>;

// Both platforms are required. read is used twice, so it is passed on as an lvalue and not
// forwarded; forwarding it could leave the second call with a moved-from callable.
template <class T, class F>
Read<PhonePlatforms<T>> read_platforms(const Value& v, std::string path, F&& read) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  PhonePlatforms<T> out;
  CALDERMOSS_TRY_ASSIGN(out.ios, nested(r, "ios", read));
  CALDERMOSS_TRY_ASSIGN(out.android, nested(r, "android", read));
  return out;
}

// The to_json overload is chosen by T, so one template serves both PhonePlatformSpec and
// PhonePlatformRuntime.
template <class T>
Value platforms_json(const PhonePlatforms<T>& p) {
  Value out = Value::object();
  out["ios"] = to_json(p.ios);
  out["android"] = to_json(p.android);
  return out;
}

}  // namespace

Read<PhoneConnection> read_connection(const Value& v, std::string_view path) {
  return enum_of<PhoneConnection>(v, path);
}

Read<PhonePlatform> read_platform(const Value& v, std::string_view path) {
  return enum_of<PhonePlatform>(v, path);
}

// ---- Expo Go and builds ----

Read<PhoneQualificationEvidence> read_evidence(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  PhoneQualificationEvidence e;
  CALDERMOSS_TRY_ASSIGN(e.tested_commit, r.string("testedCommit"));
  CALDERMOSS_TRY_ASSIGN(e.source_tree, r.string("sourceTree"));
  CALDERMOSS_TRY_ASSIGN(e.expo_sdk_version, r.string("expoSdkVersion"));
  CALDERMOSS_TRY_ASSIGN(e.client_version, r.string("clientVersion"));
  CALDERMOSS_TRY(flows, r.array("primaryFlows"));
  CALDERMOSS_TRY_ASSIGN(e.primary_flows, flows.strings());
  CALDERMOSS_TRY(limitations, r.array("limitations"));
  CALDERMOSS_TRY_ASSIGN(e.limitations, limitations.strings());
  CALDERMOSS_TRY_ASSIGN(e.recorded_at, r.string("recordedAt"));
  return e;
}

// Reads status first and then only the members that belong to it. An incompatible entry needs a
// reason and a qualified one needs evidence, while evidence sent along with unverified is ignored.
Read<PhoneExpoGoQualification> read_expo_go_qualification(const Value& v, std::string path) {
  // Serves the error text only; the comparisons below do the choosing. A new status needs its name
  // here, a branch below and a lambda in the writer.
  static constexpr std::string_view kTags[] = {"unverified", "incompatible", "qualified"};
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  CALDERMOSS_TRY(status, r.string("status"));
  if (status == "unverified")
    return expo_go::Unverified{};
  if (status == "incompatible") {
    CALDERMOSS_TRY(reason, r.string("reason"));
    return expo_go::Incompatible{std::move(reason)};
  }
  if (status == "qualified") {
    CALDERMOSS_TRY(evidence, nested(r, "evidence", read_evidence));
    return expo_go::Qualified{std::move(evidence)};
  }
  return std::unexpected(unknown_variant(r.member_path("status"), kTags));
}

Read<PhoneTestAppBuildSummary> read_build_summary(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  PhoneTestAppBuildSummary b;
  CALDERMOSS_TRY_ASSIGN(b.build_ref, r.string("buildRef"));
  CALDERMOSS_TRY_ASSIGN(b.install_url, r.string("installUrl"));
  CALDERMOSS_TRY_ASSIGN(b.source_revision, r.string("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(b.profile, r.string("profile"));
  CALDERMOSS_TRY_ASSIGN(b.built_at, r.string("builtAt"));
  // A build without an expiry is valid; the other members are read as required.
  CALDERMOSS_TRY_ASSIGN(b.expires_at, r.optional_string("expiresAt"));
  return b;
}

// ---- recipe and job ----

Read<PhoneTestAppRecipe> read_recipe(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  // The status goes through the enum lookup here, so an unknown name is refused before the switch
  // is reached, unlike the string comparisons in read_expo_go_qualification.
  CALDERMOSS_TRY(status, required_enum<PhoneTestAppRecipeStatus>(r, "status"));
  switch (status) {
    case PhoneTestAppRecipeStatus::unknown: {
      // The candidate link may be missing, and it is read under unknown only; a configured recipe
      // that carries one has it ignored.
      CALDERMOSS_TRY(candidate, r.optional_string("candidateInstallUrl"));
      return recipe::Unknown{std::move(candidate)};
    }
    case PhoneTestAppRecipeStatus::missing:
      return recipe::Missing{};
    case PhoneTestAppRecipeStatus::configured: {
      CALDERMOSS_TRY(profile, r.string("profile"));
      return recipe::Configured{std::move(profile)};
    }
  }
  // Reached only by an enum value that has no case above. It keeps the function from running off
  // its end if PhoneTestAppRecipeStatus grows.
  return std::unexpected(ReadError::invalid(r.member_path("status"), "unknown variant"));
}

// Each status has its own struct, filled and then converted to the variant on return. A running
// job carries startedAt, and the five other states carry finishedAt instead.
Read<PhoneTestAppJobState> read_job_state(const Value& v, std::string path) {
  static constexpr std::string_view kTags[] = {"running", "succeeded", "setup_required",
                                               "failed",  "cancelled", "interrupted"};
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  CALDERMOSS_TRY(status, r.string("status"));
  if (status == "running") {
    job::Running s;
    CALDERMOSS_TRY_ASSIGN(s.phase, required_enum<PhoneTestAppPhase>(r, "phase"));
    CALDERMOSS_TRY_ASSIGN(s.started_at, r.string("startedAt"));
    return s;
  }
  if (status == "succeeded") {
    job::Succeeded s;
    CALDERMOSS_TRY_ASSIGN(s.reused, r.boolean("reused"));
    CALDERMOSS_TRY_ASSIGN(s.finished_at, r.string("finishedAt"));
    return s;
  }
  if (status == "setup_required") {
    job::SetupRequired s;
    CALDERMOSS_TRY_ASSIGN(s.reason, required_enum<PhoneTestAppSetupReason>(r, "reason"));
    // Requirement and stage may be absent or null, but reason may not. A stage that is present has
    // to be a known PhoneTestAppPhase name, the same set that a running job uses for its phase.
    CALDERMOSS_TRY_ASSIGN(s.requirement, optional_enum<PhoneTestAppRequirement>(r, "requirement"));
    CALDERMOSS_TRY_ASSIGN(s.stage, optional_enum<PhoneTestAppPhase>(r, "stage"));
    CALDERMOSS_TRY_ASSIGN(s.finished_at, r.string("finishedAt"));
    return s;
  }
  if (status == "failed") {
    job::Failed s;
    CALDERMOSS_TRY_ASSIGN(s.reason, required_enum<PhoneTestAppFailureReason>(r, "reason"));
    CALDERMOSS_TRY_ASSIGN(s.stage, optional_enum<PhoneTestAppPhase>(r, "stage"));
    CALDERMOSS_TRY_ASSIGN(s.finished_at, r.string("finishedAt"));
    return s;
  }
  if (status == "cancelled") {
    job::Cancelled s;
    CALDERMOSS_TRY_ASSIGN(s.finished_at, r.string("finishedAt"));
    return s;
  }
  if (status == "interrupted") {
    job::Interrupted s;
    // A missing flag fails the read; it is not taken as false.
    CALDERMOSS_TRY_ASSIGN(s.build_submitted, r.boolean("buildSubmitted"));
    CALDERMOSS_TRY_ASSIGN(s.finished_at, r.string("finishedAt"));
    return s;
  }
  return std::unexpected(unknown_variant(r.member_path("status"), kTags));
}

Read<PhoneTestAppRuntime> read_test_app_runtime(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  PhoneTestAppRuntime t;
  CALDERMOSS_TRY_ASSIGN(t.setup_availability,
                        optional_enum<PhoneTestAppSetupAvailability>(r, "setupAvailability"));
  // A bare status name here, whereas the spec holds the recipe as an object read by read_recipe.
  // The profile stands beside it as an optional member of its own.
  CALDERMOSS_TRY_ASSIGN(t.recipe, required_enum<PhoneTestAppRecipeStatus>(r, "recipe"));
  CALDERMOSS_TRY_ASSIGN(t.profile, r.optional_string("profile"));
  // Build and job are independent of each other: either can be null while the other is set.
  CALDERMOSS_TRY_ASSIGN(t.build, optional_nested(r, "build", read_build_summary));
  CALDERMOSS_TRY_ASSIGN(t.job, optional_nested(r, "job", read_job_state));
  CALDERMOSS_TRY_ASSIGN(t.build_page, r.optional_string("buildPage"));
  CALDERMOSS_TRY_ASSIGN(t.compatibility,
                        required_enum<PhoneTestAppCompatibility>(r, "compatibility"));
  return t;
}

// ---- per platform ----

Read<PhoneTargetUrls> read_target_urls(const Value& v, std::string path) {
  // Stricter than the other readers here: a member besides the two below is an error. The member
  // names are in snake case, unlike the camel case used for the other records.
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::reject, std::move(path)));
  PhoneTargetUrls u;
  CALDERMOSS_TRY_ASSIGN(u.test_app, r.optional_string("test_app"));
  CALDERMOSS_TRY_ASSIGN(u.expo_go, r.optional_string("expo_go"));
  // Must come after both reads: finish is where members that were not asked for are refused, so an
  // earlier call would refuse valid ones.
  CALDERMOSS_CHECK(r.finish());
  return u;
}

Read<PhonePlatformSpec> read_platform_spec(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  PhonePlatformSpec s;
  CALDERMOSS_TRY_ASSIGN(s.support, required_enum<PhonePlatformSupport>(r, "support"));
  // In the spec, expoGo is a tagged object that can carry evidence; in the runtime record the same
  // name holds a plain eligibility name. The two shapes need different readers, so take care when
  // moving code between them.
  CALDERMOSS_TRY_ASSIGN(s.expo_go, nested(r, "expoGo", read_expo_go_qualification));
  CALDERMOSS_TRY_ASSIGN(s.test_app, nested(r, "testApp", read_recipe));
  return s;
}

Read<PhonePlatformRuntime> read_platform_runtime(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  PhonePlatformRuntime p;
  CALDERMOSS_TRY_ASSIGN(p.support, required_enum<PhonePlatformSupport>(r, "support"));
  CALDERMOSS_TRY_ASSIGN(p.expo_go, required_enum<PhoneExpoGoEligibility>(r, "expoGo"));
  CALDERMOSS_TRY_ASSIGN(p.test_app, nested(r, "testApp", read_test_app_runtime));
  // The urls object must be present even when there are no links: {} gives two empty optionals,
  // but leaving urls out fails the read.
  CALDERMOSS_TRY_ASSIGN(p.urls, nested(r, "urls", read_target_urls));
  return p;
}

// ---- the phone part ----

Read<ProjectPhonePreviewSpec> read_spec(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  ProjectPhonePreviewSpec s;
  CALDERMOSS_TRY_ASSIGN(s.framework, r.string("framework"));
  // nested wants a callable that takes a value and a path, while read_platforms also needs the
  // record type and the reader for one platform; the lambda supplies both. The path grows on the
  // way down, from platforms to ios or android and on to the failing member.
  CALDERMOSS_TRY_ASSIGN(s.platforms, nested(r, "platforms", [](const Value& p, std::string at) {
                          return read_platforms<PhonePlatformSpec>(p, std::move(at),
                                                                   read_platform_spec);
                        }));
  return s;
}

Read<ProjectPhonePreviewRuntime> read_runtime(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  ProjectPhonePreviewRuntime p;
  CALDERMOSS_TRY_ASSIGN(p.connection, required_enum<PhoneConnection>(r, "connection"));
  CALDERMOSS_TRY_ASSIGN(p.link, required_enum<PhoneLinkState>(r, "link"));
  CALDERMOSS_TRY_ASSIGN(p.expo_sdk_version, r.optional_string("expoSdkVersion"));
  CALDERMOSS_TRY_ASSIGN(p.expo_cli_version, r.optional_string("expoCliVersion"));
  CALDERMOSS_TRY_ASSIGN(p.source_revision, r.optional_string("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(p.platforms, nested(r, "platforms", [](const Value& x, std::string at) {
                          return read_platforms<PhonePlatformRuntime>(x, std::move(at),
                                                                      read_platform_runtime);
                        }));
  CALDERMOSS_TRY_ASSIGN(p.account_configured, r.boolean("accountConfigured"));
  CALDERMOSS_TRY_ASSIGN(p.issue, optional_enum<PhonePreviewIssue>(r, "issue"));
  CALDERMOSS_TRY(notices, r.array("notices"));
  // Notices keep their order and their duplicates. One unknown name fails the whole runtime
  // record, so a new notice has to be known here before a sender uses it.
  for (std::size_t i = 0; i < notices.size(); ++i) {
    CALDERMOSS_TRY(notice, enum_of<PhonePreviewNotice>(notices[i], notices.element_path(i)));
    p.notices.push_back(notice);
  }
  return p;
}

// Takes a pointer so that the result of optional_value can be passed straight in: a null pointer
// stands for a missing member, and a JSON null is treated the same. Otherwise the value must be a
// complete, valid record.
Read<std::optional<ProjectPhonePreviewRuntime>> read_optional_runtime(const Value* v,
                                                                      std::string path) {
  if (v == nullptr || v->is_null())
    return std::optional<ProjectPhonePreviewRuntime>{};
  CALDERMOSS_TRY(runtime, read_runtime(*v, std::move(path)));
  return std::optional<ProjectPhonePreviewRuntime>{std::move(runtime)};
}

// Same rule as read_optional_runtime. The pending change reader uses it for its phone member.
Read<std::optional<ProjectPhonePreviewSpec>> read_optional_spec(const Value* v, std::string path) {
  if (v == nullptr || v->is_null())
    return std::optional<ProjectPhonePreviewSpec>{};
  CALDERMOSS_TRY(spec, read_spec(*v, std::move(path)));
  return std::optional<ProjectPhonePreviewSpec>{std::move(spec)};
}

// ---- writers ----

Value to_json(const PhoneQualificationEvidence& e) {
  Value out = Value::object();
  out["testedCommit"] = e.tested_commit;
  out["sourceTree"] = e.source_tree;
  out["expoSdkVersion"] = e.expo_sdk_version;
  out["clientVersion"] = e.client_version;
  // A vector of strings becomes a JSON array, and an empty one becomes [], so the member still has
  // the list form that read_evidence asks for.
  out["primaryFlows"] = e.primary_flows;
  out["limitations"] = e.limitations;
  out["recordedAt"] = e.recorded_at;
  return out;
}

Value to_json(const PhoneExpoGoQualification& q) {
  Value out = Value::object();
  // The lambdas write into out by reference, and exactly one of them runs. The status strings must
  // match those the reader compares with, or a written record could not be read back.
  std::visit(overloaded{
                 [&](const expo_go::Unverified&) { out["status"] = "unverified"; },
                 [&](const expo_go::Incompatible& i) {
                   out["status"] = "incompatible";
                   out["reason"] = i.reason;
                 },
                 [&](const expo_go::Qualified& q2) {
                   out["status"] = "qualified";
                   out["evidence"] = to_json(q2.evidence);
                 },
             },
             q);
  return out;
}

Value to_json(const PhoneTestAppBuildSummary& b) {
  Value out = Value::object();
  out["buildRef"] = b.build_ref;
  out["installUrl"] = b.install_url;
  out["sourceRevision"] = b.source_revision;
  out["profile"] = b.profile;
  out["builtAt"] = b.built_at;
  out["expiresAt"] = text_or_null(b.expires_at);
  return out;
}

// Only the members of the active alternative are written, so a configured recipe has status and
// profile but no candidateInstallUrl.
Value to_json(const PhoneTestAppRecipe& r) {
  Value out = Value::object();
  std::visit(overloaded{
                 [&](const recipe::Unknown& u) {
                   out["status"] = "unknown";
                   out["candidateInstallUrl"] = text_or_null(u.candidate_install_url);
                 },
                 [&](const recipe::Missing&) { out["status"] = "missing"; },
                 [&](const recipe::Configured& c) {
                   out["status"] = "configured";
                   out["profile"] = c.profile;
                 },
             },
             r);
  return out;
}

// A failed job without a stage comes out with status failed, its reason, a null stage and
// finishedAt; read_job_state turns that null back into an empty optional, so a round trip keeps
// the state.
Value to_json(const PhoneTestAppJobState& j) {
  Value out = Value::object();
  std::visit(overloaded{
                 [&](const job::Running& s) {
                   out["status"] = "running";
                   out["phase"] = name_of(s.phase);
                   out["startedAt"] = s.started_at;
                 },
                 [&](const job::Succeeded& s) {
                   out["status"] = "succeeded";
                   out["reused"] = s.reused;
                   out["finishedAt"] = s.finished_at;
                 },
                 [&](const job::SetupRequired& s) {
                   out["status"] = "setup_required";
                   out["reason"] = name_of(s.reason);
                   // These two are optional and use the name_of overload that can write null;
                   // reason uses the plain one.
                   out["requirement"] = name_of(s.requirement);
                   out["stage"] = name_of(s.stage);
                   out["finishedAt"] = s.finished_at;
                 },
                 [&](const job::Failed& s) {
                   out["status"] = "failed";
                   out["reason"] = name_of(s.reason);
                   out["stage"] = name_of(s.stage);
                   out["finishedAt"] = s.finished_at;
                 },
                 [&](const job::Cancelled& s) {
                   out["status"] = "cancelled";
                   out["finishedAt"] = s.finished_at;
                 },
                 [&](const job::Interrupted& s) {
                   out["status"] = "interrupted";
                   out["buildSubmitted"] = s.build_submitted;
                   out["finishedAt"] = s.finished_at;
                 },
             },
             j);
  return out;
}

Value to_json(const PhoneTestAppRuntime& t) {
  Value out = Value::object();
  out["setupAvailability"] = name_of(t.setup_availability);
  out["recipe"] = name_of(t.recipe);
  out["profile"] = text_or_null(t.profile);
  // A missing build or job is written as null and not left out, and optional_nested reads that
  // back as empty.
  out["build"] = t.build ? to_json(*t.build) : Value(nullptr);
  out["job"] = t.job ? to_json(*t.job) : Value(nullptr);
  out["buildPage"] = text_or_null(t.build_page);
  out["compatibility"] = name_of(t.compatibility);
  return out;
}

Value to_json(const PhoneTargetUrls& u) {
  Value out = Value::object();
  // These two names must stay exactly as read_target_urls spells them: that reader refuses other
  // members, so a renamed key would fail the read and not just be skipped.
  out["test_app"] = text_or_null(u.test_app);
  out["expo_go"] = text_or_null(u.expo_go);
  return out;
}

Value to_json(const PhonePlatformSpec& s) {
  Value out = Value::object();
  out["support"] = name_of(s.support);
  out["expoGo"] = to_json(s.expo_go);
  out["testApp"] = to_json(s.test_app);
  return out;
}

Value to_json(const PhonePlatformRuntime& p) {
  Value out = Value::object();
  out["support"] = name_of(p.support);
  out["expoGo"] = name_of(p.expo_go);
  out["testApp"] = to_json(p.test_app);
  out["urls"] = to_json(p.urls);
  return out;
}

Value to_json(const ProjectPhonePreviewSpec& s) {
  Value out = Value::object();
  out["framework"] = s.framework;
  out["platforms"] = platforms_json(s.platforms);
  return out;
}

Value to_json(const ProjectPhonePreviewRuntime& p) {
  Value out = Value::object();
  out["connection"] = name_of(p.connection);
  out["link"] = name_of(p.link);
  out["expoSdkVersion"] = text_or_null(p.expo_sdk_version);
  out["expoCliVersion"] = text_or_null(p.expo_cli_version);
  out["sourceRevision"] = text_or_null(p.source_revision);
  out["platforms"] = platforms_json(p.platforms);
  out["accountConfigured"] = p.account_configured;
  out["issue"] = name_of(p.issue);
  // Created as an array so that no notices gives []; a default Value would be null, and
  // read_runtime asks for an array.
  Value notices = Value::array();
  for (PhonePreviewNotice n : p.notices)
    notices.push_back(name_of(n));
  out["notices"] = std::move(notices);
  return out;
}

// The dereferenced record matches the plain overload exactly, so the call does not come back to
// this one.
Value to_json(const std::optional<ProjectPhonePreviewRuntime>& runtime) {
  return runtime ? to_json(*runtime) : Value(nullptr);
}

// Used for the phone member of a pending change, where an empty spec is written as null.
Value to_json(const std::optional<ProjectPhonePreviewSpec>& spec) {
  return spec ? to_json(*spec) : Value(nullptr);
}

}  // namespace caldermoss::project_previews::phone_types

/*
 * Turns JSON values into phone records and back through one set of constexpr descriptions, each
 * pairing wire names with struct fields and the kinds that convert them. Readers and writers use
 * the same description, so both directions share one member list. Records tagged by status take an
 * extra step: the tag is read first and picks the description for the other members, and
 * std::visit picks it again when writing. Failures travel back as ReadError values, and nothing
 * here keeps state between calls.
 */
#include "previews/phone_types/phone_types.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::previews::phone_types {
namespace {

namespace record = json::record;
using json::Value;
using record::Text;

// Members of other names are passed over, so the sender can add members without breaking this
// reader.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};
// Leaves the unknown option at its default where kForm sets it to ignore; that one difference is
// what closes a record.
constexpr record::Options kClosedForm{.array_form = false, .located = true};
// A variant's members, read past and written after its tag.
constexpr record::Options kVariantForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .tag = "status", .located = true};

// For PhoneConnection the message reads "unknown variant, expected one of lan, tunnel". The path
// is copied into the error, so the caller's view need not outlive the call.
ReadError unknown_variant(std::string_view path, std::span<const std::string_view> names) {
  return ReadError::invalid(std::string(path),
                            fmt::format("unknown variant, expected one of {}",
                                        fmt::join(names.begin(), names.end(), ", ")));
}

template <named_enum::NamedEnum E>
Read<E> enum_of(const Value& v, std::string_view path) {
  // The type check comes first, so a number or an object gets the error of as_string and not the
  // list of names.
  CALDERMOSS_TRY(text, json::as_string(v, path));
  if (auto value = named_enum::from_string<E>(text))
    return *value;
  // enum_names looks at the type of its argument and not at its value, so E{} serves just to
  // choose the right table.
  return std::unexpected(unknown_variant(path, enum_names(E{})));
}

// A name of the set; the message lists the names.
template <named_enum::NamedEnum E>
struct Variant {
  using type = E;
  static Read<E> read(const Value& v, std::string_view path = {}) { return enum_of<E>(v, path); }
  // Writes the name from the same table the reader searches, so a written value reads back as the
  // same enumerator.
  static void write(E e, Value& out) { out = std::string(named_enum::to_string(e)); }
};

// A member that must be there and may not be null, worded as these records always were.
template <class Kind>
struct NotNull {
  using type = typename Kind::type;
  static Read<type> read(const Value& v, std::string_view path = {}) {
    // Null is caught before the wrapped kind sees it, so this wording wins over whatever that kind
    // would say about null.
    if (v.is_null())
      return std::unexpected(
          ReadError{json::ReadErrorKind::wrong_type, "null is not allowed", std::string(path)});
    return record::read_at<Kind>(v, path);
  }
  static void write(const type& value, Value& out) { Kind::write(value, out); }
};

// The kind for required enum members. Members that may be null use the bare Variant inside
// or_null, because null is a legal way to say empty there.
template <named_enum::NamedEnum E>
using Name = NotNull<Variant<E>>;

// A tagged record: its reader picks the variant by hand.
template <class T, Read<T> (*Reader)(const Value&, std::string_view)>
struct Union {
  using type = T;
  static Read<T> read(const Value& v, std::string_view path = {}) { return Reader(v, path); }
  // The to_json overloads must be declared above this template. For a std::variant argument,
  // argument-dependent lookup searches the namespaces of the alternatives, such as job, and not
  // phone_types, where the overloads live.
  static void write(const T& r, Value& out) { out = to_json(r); }
};

template <class Kind>
Read<typename Kind::type> read_tag(const Value& v, std::string_view path) {
  // The shared options are constexpr, so a local copy takes the path of the value at hand.
  record::Options at = kVariantForm;
  at.path = path;
  return record::read_tag<Kind>(v, at);
}

// Serves untagged records as well as variants. The description is a template argument taken by
// reference, which works because the descriptions are objects with static storage. The result may
// be narrower than the caller's return type: a Read of job::Running converts to a Read of the
// whole job state, error included.
template <const auto& Description>
auto read_variant(const Value& v, std::string_view path) {
  return record::Of<Description>::read(v, path);
}

// For the alternatives without members of their own, Unverified and Missing, which have no
// description to write from. The result for the latter is {"status":"missing"}.
Value status_only(std::string_view status) {
  Value out = Value::object();
  out["status"] = std::string(status);
  return out;
}

// Joins several lambdas into one callable with an overload for each alternative. std::visit must
// find a match for every alternative, so one added without a writer stops the build.
template <class... T>
struct overloaded : T... {
  using T::operator()...;
};
// Lets overloaded{...} take its base types from the lambdas it is given, whose types cannot be
// written out.
template <class... T>
overloaded(T...) -> overloaded<T...>;

// ---- descriptions ----

using Ev = PhoneQualificationEvidence;
// The order of entries is the order of writing, so moving a line changes the output. Wire names
// are camel case and need not match the field: testedCommit fills tested_commit.
constexpr auto kEvidence =
    record::fields<Ev>(kForm, record::required<Text>("testedCommit", &Ev::tested_commit),
                       record::required<Text>("sourceTree", &Ev::source_tree),
                       record::required<Text>("expoSdkVersion", &Ev::expo_sdk_version),
                       record::required<Text>("clientVersion", &Ev::client_version),
                       record::required<record::Texts>("primaryFlows", &Ev::primary_flows),
                       record::required<record::Texts>("limitations", &Ev::limitations),
                       record::required<Text>("recordedAt", &Ev::recorded_at));

// The tag is not listed as a member; kVariantForm names it for reading and write_tagged supplies
// it for writing.
constexpr auto kIncompatible = record::fields<expo_go::Incompatible>(
    kVariantForm, record::required<Text>("reason", &expo_go::Incompatible::reason));
// The evidence is a nested object read by kEvidence, so an error inside it fails the whole
// qualification.
constexpr auto kQualified = record::fields<expo_go::Qualified>(
    kVariantForm,
    record::required<record::Of<kEvidence>>("evidence", &expo_go::Qualified::evidence));

using B = PhoneTestAppBuildSummary;
// Of the six members just expiresAt may be empty. Both times are carried as text, and no parsing
// or comparison of them happens here.
constexpr auto kBuild = record::fields<B>(
    kForm, record::required<Text>("buildRef", &B::build_ref),
    record::required<Text>("installUrl", &B::install_url),
    record::required<Text>("sourceRevision", &B::source_revision),
    record::required<Text>("profile", &B::profile), record::required<Text>("builtAt", &B::built_at),
    record::or_null<Text>("expiresAt", &B::expires_at));

// Unknown and Configured have descriptions; Missing carries no members and is handled by
// status_only.
constexpr auto kRecipeUnknown = record::fields<recipe::Unknown>(
    kVariantForm,
    record::or_null<Text>("candidateInstallUrl", &recipe::Unknown::candidate_install_url));
constexpr auto kRecipeConfigured = record::fields<recipe::Configured>(
    kVariantForm, record::required<Text>("profile", &recipe::Configured::profile));

// The one job state with startedAt. The five others carry finishedAt instead.
constexpr auto kRunning = record::fields<job::Running>(
    kVariantForm, record::required<Name<PhoneTestAppPhase>>("phase", &job::Running::phase),
    record::required<Text>("startedAt", &job::Running::started_at));
constexpr auto kSucceeded = record::fields<job::Succeeded>(
    kVariantForm, record::required<record::Bool>("reused", &job::Succeeded::reused),
    record::required<Text>("finishedAt", &job::Succeeded::finished_at));
using SR = job::SetupRequired;
// A reason must be given, while requirement and stage are extra detail. A record with reason
// "ios_signing", both of those null and a finishedAt is complete.
constexpr auto kSetupRequired = record::fields<SR>(
    kVariantForm, record::required<Name<PhoneTestAppSetupReason>>("reason", &SR::reason),
    record::or_null<Variant<PhoneTestAppRequirement>>("requirement", &SR::requirement),
    record::or_null<Variant<PhoneTestAppPhase>>("stage", &SR::stage),
    record::required<Text>("finishedAt", &SR::finished_at));
// Shaped like the setup record but with its own set of reasons, so a name valid in one may be
// refused in the other: "timed_out" belongs here alone.
constexpr auto kFailed = record::fields<job::Failed>(
    kVariantForm, record::required<Name<PhoneTestAppFailureReason>>("reason", &job::Failed::reason),
    record::or_null<Variant<PhoneTestAppPhase>>("stage", &job::Failed::stage),
    record::required<Text>("finishedAt", &job::Failed::finished_at));
constexpr auto kCancelled = record::fields<job::Cancelled>(
    kVariantForm, record::required<Text>("finishedAt", &job::Cancelled::finished_at));
// buildSubmitted is required, so a record that leaves it out fails and does not read as false.
constexpr auto kInterrupted = record::fields<job::Interrupted>(
    kVariantForm,
    record::required<record::Bool>("buildSubmitted", &job::Interrupted::build_submitted),
    record::required<Text>("finishedAt", &job::Interrupted::finished_at));

using TA = PhoneTestAppRuntime;
// Here recipe is a bare name such as "configured", with profile beside it as a separate member.
// The spec's testApp holds the same facts as one tagged object, so the two shapes are not
// interchangeable.
constexpr auto kTestApp = record::fields<TA>(
    kForm,
    record::or_null<Variant<PhoneTestAppSetupAvailability>>("setupAvailability",
                                                            &TA::setup_availability),
    record::required<Name<PhoneTestAppRecipeStatus>>("recipe", &TA::recipe),
    record::or_null<Text>("profile", &TA::profile),
    record::or_null<record::Of<kBuild>>("build", &TA::build),
    record::or_null<Union<PhoneTestAppJobState, read_job_state>>("job", &TA::job),
    record::or_null<Text>("buildPage", &TA::build_page),
    record::required<Name<PhoneTestAppCompatibility>>("compatibility", &TA::compatibility));

// The links are closed: a member of another name fails the record.
using U = PhoneTargetUrls;
constexpr auto kUrls =
    record::fields<U>(kClosedForm, record::or_null<Text>("test_app", &U::test_app),
                      record::or_null<Text>("expo_go", &U::expo_go));

using PS = PhonePlatformSpec;
// Both expoGo and testApp are tagged objects, so they go through Union, which hands the nested
// value to a reader that looks at the tag first.
constexpr auto kPlatformSpec = record::fields<PS>(
    kForm, record::required<Name<PhonePlatformSupport>>("support", &PS::support),
    record::required<Union<PhoneExpoGoQualification, read_expo_go_qualification>>("expoGo",
                                                                                  &PS::expo_go),
    record::required<Union<PhoneTestAppRecipe, read_recipe>>("testApp", &PS::test_app));

using PR = PhonePlatformRuntime;
// expoGo is a plain eligibility name here, such as "stale", although the spec uses the same member
// name for a tagged object.
constexpr auto kPlatformRuntime =
    record::fields<PR>(kForm, record::required<Name<PhonePlatformSupport>>("support", &PR::support),
                       record::required<Name<PhoneExpoGoEligibility>>("expoGo", &PR::expo_go),
                       record::required<record::Of<kTestApp>>("testApp", &PR::test_app),
                       record::required<record::Of<kUrls>>("urls", &PR::urls));

// One template for spec and runtime: P is the pair of platforms and Platform the description used
// for either one. Both members are required, so a value with ios but no android fails.
template <class P, const auto& Platform>
constexpr auto kPlatforms =
    record::fields<P>(kForm, record::required<record::Of<Platform>>("ios", &P::ios),
                      record::required<record::Of<Platform>>("android", &P::android));

using S = ProjectPhonePreviewSpec;
// framework goes through Text and not an enum kind, so a name this program does not know still
// reads.
constexpr auto kSpec =
    record::fields<S>(kForm, record::required<Text>("framework", &S::framework),
                      record::required<record::Of<kPlatforms<PhonePlatforms<PS>, kPlatformSpec>>>(
                          "platforms", &S::platforms));

using R = ProjectPhonePreviewRuntime;
// Connection, link, platforms, accountConfigured and notices must be present; the versions, the
// revision and the issue may be null. Each notice is held to the known names, and having none is
// written as an empty list, not null.
constexpr auto kRuntime = record::fields<R>(
    kForm, record::required<Name<PhoneConnection>>("connection", &R::connection),
    record::required<Name<PhoneLinkState>>("link", &R::link),
    record::or_null<Text>("expoSdkVersion", &R::expo_sdk_version),
    record::or_null<Text>("expoCliVersion", &R::expo_cli_version),
    record::or_null<Text>("sourceRevision", &R::source_revision),
    record::required<record::Of<kPlatforms<PhonePlatforms<PR>, kPlatformRuntime>>>("platforms",
                                                                                   &R::platforms),
    record::required<record::Bool>("accountConfigured", &R::account_configured),
    record::or_null<Variant<PhonePreviewIssue>>("issue", &R::issue),
    record::required<record::List<Variant<PhonePreviewNotice>>>("notices", &R::notices));

}  // namespace

// Uses enum_of directly and not the NotNull kind, so a null here is reported by the string check
// in its own words.
Read<PhoneConnection> read_connection(const Value& v, std::string_view path) {
  return enum_of<PhoneConnection>(v, path);
}

Read<PhonePlatform> read_platform(const Value& v, std::string_view path) {
  return enum_of<PhonePlatform>(v, path);
}

// ---- Expo Go and builds ----

Read<PhoneQualificationEvidence> read_evidence(const Value& v, std::string_view path) {
  return read_variant<kEvidence>(v, path);
}

// The tag is matched as text, since no enum lists these statuses. Adding one means a new
// alternative in the variant, an entry in kTags, a branch here and a lambda in to_json.
Read<PhoneExpoGoQualification> read_expo_go_qualification(const Value& v, std::string_view path) {
  static constexpr std::string_view kTags[] = {"unverified", "incompatible", "qualified"};
  CALDERMOSS_TRY(status, read_tag<Text>(v, path));
  // There is nothing more to read for this status, so other members beside the tag are not looked
  // at.
  if (status == "unverified")
    return expo_go::Unverified{};
  if (status == "incompatible")
    return read_variant<kIncompatible>(v, path);
  if (status == "qualified")
    return read_variant<kQualified>(v, path);
  // The path is extended to the status member, so the error points at the tag and not at the
  // object around it.
  return std::unexpected(unknown_variant(record::member_path(path, "status"), kTags));
}

Read<PhoneTestAppBuildSummary> read_build_summary(const Value& v, std::string_view path) {
  return read_variant<kBuild>(v, path);
}

// ---- recipe and job ----

Read<PhoneTestAppRecipe> read_recipe(const Value& v, std::string_view path) {
  // Read as an enum, unlike the two text tags: a status outside the set already fails in enum_of,
  // with the names listed, before the switch is reached.
  CALDERMOSS_TRY(status, read_tag<Name<PhoneTestAppRecipeStatus>>(v, path));
  // With no default label, a compiler can warn when an enumerator is added and has no case.
  switch (status) {
    case PhoneTestAppRecipeStatus::unknown:
      return read_variant<kRecipeUnknown>(v, path);
    case PhoneTestAppRecipeStatus::missing:
      return recipe::Missing{};
    case PhoneTestAppRecipeStatus::configured:
      return read_variant<kRecipeConfigured>(v, path);
  }
  // Each case returns, so this line serves just a value outside the three enumerators; without it
  // the function could end with no result.
  return std::unexpected(
      ReadError::invalid(record::member_path(path, "status"), "unknown variant"));
}

Read<PhoneTestAppJobState> read_job_state(const Value& v, std::string_view path) {
  // Used for the error message alone; the comparisons below decide what is accepted, so the two
  // lists must be kept the same.
  static constexpr std::string_view kTags[] = {"running", "succeeded", "setup_required",
                                               "failed",  "cancelled", "interrupted"};
  // A missing or badly typed tag ends the read here, before any member of a particular state is
  // examined.
  CALDERMOSS_TRY(status, read_tag<Text>(v, path));
  if (status == "running")
    return read_variant<kRunning>(v, path);
  if (status == "succeeded")
    return read_variant<kSucceeded>(v, path);
  if (status == "setup_required")
    return read_variant<kSetupRequired>(v, path);
  if (status == "failed")
    return read_variant<kFailed>(v, path);
  if (status == "cancelled")
    return read_variant<kCancelled>(v, path);
  if (status == "interrupted")
    return read_variant<kInterrupted>(v, path);
  return std::unexpected(unknown_variant(record::member_path(path, "status"), kTags));
}

// A build or job nested in the runtime is read in the same pass, and an error in either fails the
// whole runtime.
Read<PhoneTestAppRuntime> read_test_app_runtime(const Value& v, std::string_view path) {
  return read_variant<kTestApp>(v, path);
}

// ---- per platform ----

Read<PhoneTargetUrls> read_target_urls(const Value& v, std::string_view path) {
  return read_variant<kUrls>(v, path);
}

Read<PhonePlatformSpec> read_platform_spec(const Value& v, std::string_view path) {
  return read_variant<kPlatformSpec>(v, path);
}

Read<PhonePlatformRuntime> read_platform_runtime(const Value& v, std::string_view path) {
  return read_variant<kPlatformRuntime>(v, path);
}

// ---- the phone part ----

Read<ProjectPhonePreviewSpec> read_spec(const Value& v, std::string_view path) {
  return read_variant<kSpec>(v, path);
}

Read<ProjectPhonePreviewRuntime> read_runtime(const Value& v, std::string_view path) {
  return read_variant<kRuntime>(v, path);
}

// Takes a pointer so that the caller can pass nullptr for a member that is not there.
Read<std::optional<ProjectPhonePreviewRuntime>> read_optional_runtime(const Value* v,
                                                                      std::string_view path) {
  // The pointer test must stay first, since the second test dereferences it. The return is a
  // success holding an empty optional, which callers must tell apart from an error.
  if (v == nullptr || v->is_null())
    return std::optional<ProjectPhonePreviewRuntime>{};
  // A runtime that is present but malformed returns its error here and is not mistaken for having
  // no phone part.
  CALDERMOSS_TRY(runtime, read_runtime(*v, path));
  return std::optional<ProjectPhonePreviewRuntime>{std::move(runtime)};
}

// Follows the same steps as read_optional_runtime: a good result can still hold an empty optional.
Read<std::optional<ProjectPhonePreviewSpec>> read_optional_spec(const Value* v,
                                                                std::string_view path) {
  if (v == nullptr || v->is_null())
    return std::optional<ProjectPhonePreviewSpec>{};
  CALDERMOSS_TRY(spec, read_spec(*v, path));
  return std::optional<ProjectPhonePreviewSpec>{std::move(spec)};
}

// ---- writers ----

Value to_json(const PhoneQualificationEvidence& evidence) {
  return record::write(kEvidence, evidence);
}

// An Incompatible with reason "x" gives {"status":"incompatible","reason":"x"}. The tags written
// here must match the ones read_expo_go_qualification compares against.
Value to_json(const PhoneExpoGoQualification& qualification) {
  return std::visit(overloaded{
                        [](const expo_go::Unverified&) { return status_only("unverified"); },
                        [](const expo_go::Incompatible& i) {
                          return record::write_tagged(kIncompatible, "incompatible", i);
                        },
                        [](const expo_go::Qualified& q) {
                          return record::write_tagged(kQualified, "qualified", q);
                        },
                    },
                    qualification);
}

Value to_json(const PhoneTestAppBuildSummary& build) {
  return record::write(kBuild, build);
}

// The tag strings are spelled out here but read through kRecipeStatusNames, so a renamed status
// must change in both places.
Value to_json(const PhoneTestAppRecipe& recipe) {
  return std::visit(overloaded{
                        [](const recipe::Unknown& u) {
                          return record::write_tagged(kRecipeUnknown, "unknown", u);
                        },
                        [](const recipe::Missing&) { return status_only("missing"); },
                        [](const recipe::Configured& c) {
                          return record::write_tagged(kRecipeConfigured, "configured", c);
                        },
                    },
                    recipe);
}

// Each lambda pairs a state with its description and its tag. The tags must equal those in
// read_job_state, or a written job would not read back as the same state.
Value to_json(const PhoneTestAppJobState& job) {
  return std::visit(
      overloaded{
          [](const job::Running& s) { return record::write_tagged(kRunning, "running", s); },
          [](const job::Succeeded& s) { return record::write_tagged(kSucceeded, "succeeded", s); },
          [](const job::SetupRequired& s) {
            return record::write_tagged(kSetupRequired, "setup_required", s);
          },
          [](const job::Failed& s) { return record::write_tagged(kFailed, "failed", s); },
          [](const job::Cancelled& s) { return record::write_tagged(kCancelled, "cancelled", s); },
          [](const job::Interrupted& s) {
            return record::write_tagged(kInterrupted, "interrupted", s);
          },
      },
      job);
}

// Nested values are written by the kinds in kTestApp; the job goes through Union, which calls the
// job overload of to_json.
Value to_json(const PhoneTestAppRuntime& runtime) {
  return record::write(kTestApp, runtime);
}

Value to_json(const PhoneTargetUrls& urls) {
  return record::write(kUrls, urls);
}

Value to_json(const PhonePlatformSpec& spec) {
  return record::write(kPlatformSpec, spec);
}

Value to_json(const PhonePlatformRuntime& runtime) {
  return record::write(kPlatformRuntime, runtime);
}

Value to_json(const ProjectPhonePreviewSpec& spec) {
  return record::write(kSpec, spec);
}

Value to_json(const ProjectPhonePreviewRuntime& runtime) {
  return record::write(kRuntime, runtime);
}

// The dereferenced value matches the plain overload exactly, so the call goes there and does not
// come back to this one. Both branches are Values, with null standing for an empty optional.
Value to_json(const std::optional<ProjectPhonePreviewRuntime>& runtime) {
  return runtime ? to_json(*runtime) : Value(nullptr);
}

// Writes null and not an empty object, which read_optional_spec takes back as an empty optional.
Value to_json(const std::optional<ProjectPhonePreviewSpec>& spec) {
  return spec ? to_json(*spec) : Value(nullptr);
}

}  // namespace caldermoss::previews::phone_types

/*
 * Turns parsed JSON into notification structs and back through field descriptions that readers and
 * writers share, so a key and its type are stated once. A read function hands its value to the
 * matching description and returns the struct or a ReadError; to_json runs a description the other
 * way. Targets take one step more: their `kind` is read first and picks one of three descriptions.
 * The valid checks work on finished structs and no reader here calls them, so a record can be read
 * successfully and still fail them.
 */
#include "product/notifications/types/types.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "text/text.hpp"

namespace caldermoss::notifications {
namespace {

using json::ReadError;

// Counted in bytes, but valid_id admits only ASCII, so it limits characters just as well. The
// limits below count code points.
constexpr std::size_t kMaxIdBytes = 200;
constexpr std::size_t kMaxTitleChars = 160;
constexpr std::size_t kMaxBodyChars = 400;
constexpr std::size_t kMaxProjectNameChars = 160;

// Counts code points, not bytes: a precomposed "é" is two bytes in UTF-8 but counts as one. Text
// for which no count comes back fails instead of passing as short.
bool at_most_chars(std::string_view s, std::size_t max) {
  const auto count = text::code_point_count(s);
  return count && *count <= max;
}

// Only whether the text parses matters here. The parsed time is dropped, so nothing checks that
// one time follows another.
bool valid_time(std::string_view s) {
  return rfc3339::parse(s).has_value();
}

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes)
    return false;
  // Compares explicit ranges, so the locale has no say and bytes above 127 fall outside all of
  // them. "task_7-b" passes; "a.b" and "a b" do not.
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The body may be empty and may hold line breaks; the title may do neither.
bool valid_copy(std::string_view title, std::string_view body) {
  if (title.empty() || !at_most_chars(title, kMaxTitleChars) || !at_most_chars(body, kMaxBodyChars))
    return false;
  return title.find_first_of("\r\n") == std::string_view::npos;
}

// Every alternative must keep a `project_id` member for this visitor to compile. The spelled-out
// return type matters: plain deduction would copy the string and leave the caller a dangling
// reference. The reference stays good only while this target lives and `where` keeps its
// alternative.
const std::string& NotificationTarget::project_id() const {
  return std::visit([](const auto& t) -> const std::string& { return t.project_id; }, where);
}

bool NotificationTarget::valid() const {
  // Only a task carries a second identifier; the other two variants are judged by their project
  // alone.
  if (const auto* task = std::get_if<TaskTarget>(&where))
    return valid_id(task->project_id) && valid_id(task->task_id);
  return valid_id(project_id());
}

// Beyond checking members one by one, this ties the target to the record: a record of project "p1"
// whose target lies in "p2" fails. A revision left at its default of 0 fails too. An absent read
// or resolved time passes, but a present one must parse.
bool NotificationRecord::valid() const {
  return valid_id(id) && valid_id(project_id) &&
         at_most_chars(project_name, kMaxProjectNameChars) && target.valid() &&
         project_id == target.project_id() && revision >= 1 && valid_copy(title, body) &&
         valid_time(occurred_at) && valid_time(updated_at) && (!read_at || valid_time(*read_at)) &&
         (!resolved_at || valid_time(*resolved_at));
}

namespace {

namespace record = json::record;
using record::Bool;
using record::nullable;
using record::required;
using record::Text;

// Sets nothing for `unknown`, so refusing unlisted members rests on that option's default. The
// onboarding replies set it to ignore instead.
constexpr record::Options kStrict{.array_form = false, .located = true};

// Field type for an enum sent as its name. Reading takes two steps, first the string and then the
// lookup in the enum's name table, so a wrong type and an unlisted name give different errors.
template <named_enum::NamedEnum E>
struct Listed {
  using type = E;
  static record::Read<E> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(spelled, json::as_string(v, path));
    if (auto value = named_enum::from_string<E>(spelled))
      return *value;
    return std::unexpected(ReadError::invalid(std::string(path), "not one of the listed values"));
  }
  static void write(E e, json::Value& out) { out = std::string(named_enum::to_string(e)); }
};

// A nested record whose faults are named within it alone, not under the member that holds it.
template <const auto& Description>
struct Alone {
  using type = typename std::remove_cvref_t<decltype(Description)>::record_type;
  // Drops the path it is given. A bad `status` inside a list's `health` is therefore reported as a
  // fault of `status`, with no mention of `health`.
  static record::Read<type> read(const json::Value& v, std::string_view = {}) {
    return record::read(Description, v);
  }
  static void write(const type& r, json::Value& out) { record::write(Description, r, out); }
};

// Lets a description hold a target as a member, though a target has no single description of its
// own. Both directions go through the public functions for targets, so a nested target and a lone
// one have the same form.
struct Target {
  using type = NotificationTarget;
  static record::Read<type> read(const json::Value& v, std::string_view = {}) {
    return read_target(v);
  }
  static void write(const type& target, json::Value& out) { out = to_json(target); }
};

// A target's members beside its `kind`, which is read first.
constexpr record::Options kTargetForm{.array_form = false, .tag = "kind", .located = true};
// Lists no `kind`: the tag option names that member for reading, and record::tagged adds it on
// writing.
constexpr auto kProjectTarget = record::fields<ProjectTarget>(
    kTargetForm, required<Text>("projectId", &ProjectTarget::project_id));
// Has the same members as a project target, so `kind` is all that tells the two apart in JSON.
constexpr auto kPreviewTarget = record::fields<PreviewTarget>(
    kTargetForm, required<Text>("projectId", &PreviewTarget::project_id));
constexpr auto kTaskTarget =
    record::fields<TaskTarget>(kTargetForm, required<Text>("projectId", &TaskTarget::project_id),
                               required<Text>("taskId", &TaskTarget::task_id));

// Reads one variant and wraps it. The struct type of the description selects the alternative in
// `where`, which is why project and preview targets stay distinct despite equal members.
template <const auto& Description>
std::expected<NotificationTarget, ReadError> target_of(const json::Value& v) {
  CALDERMOSS_TRY(where, record::read(Description, v));
  return NotificationTarget{std::move(where)};
}

using N = NotificationRecord;
// Serves both directions: a required member added here is also demanded of every record read, so a
// sender that does not supply it yet would have its records refused.
constexpr auto kRecord = record::fields<N>(
    kStrict, required<Text>("id", &N::id), required<Text>("projectId", &N::project_id),
    required<Text>("projectName", &N::project_name),
    required<Listed<NotificationKind>>("kind", &N::kind), required<Text>("title", &N::title),
    required<Text>("body", &N::body), required<Target>("target", &N::target),
    required<record::U64>("revision", &N::revision), required<Text>("occurredAt", &N::occurred_at),
    required<Text>("updatedAt", &N::updated_at), nullable<Text>("readAt", &N::read_at),
    nullable<Text>("resolvedAt", &N::resolved_at));

// The two members are not checked against each other: an error status with a null message is still
// read.
constexpr auto kHealth = record::fields<NotificationHealth>(
    kStrict, required<Listed<HealthStatus>>("status", &NotificationHealth::status),
    nullable<Text>("message", &NotificationHealth::message));

constexpr auto kClaim = record::fields<DesktopClaim>(
    kStrict, required<Text>("notificationId", &DesktopClaim::notification_id),
    required<record::U64>("revision", &DesktopClaim::revision),
    required<Text>("title", &DesktopClaim::title), required<Text>("body", &DesktopClaim::body));

using L = NotificationListResult;
// `unreadCount` is taken as sent and is not compared with the entries in the list.
constexpr auto kList = record::fields<L>(
    kStrict, required<record::List<Alone<kRecord>>>("notifications", &L::notifications),
    required<record::U64>("unreadCount", &L::unread_count),
    nullable<Text>("nextCursor", &L::next_cursor), required<Text>("readCutoff", &L::read_cutoff),
    required<Alone<kHealth>>("health", &L::health));

constexpr auto kReadResult = record::fields<NotificationReadResult>(
    kStrict, required<Bool>("updated", &NotificationReadResult::updated));

// Nothing ties the two members together, so callers must cope with both being null or both being
// set.
constexpr auto kTargetResult = record::fields<NotificationTargetResult>(
    kStrict, nullable<Target>("target", &NotificationTargetResult::target),
    nullable<Text>("message", &NotificationTargetResult::message));

using P = NotificationPreferences;
// All five switches are required. A partial object is refused, not filled up with the struct's
// false defaults.
constexpr auto kPreferences = record::fields<P>(
    kStrict, required<Bool>("desktopEnabled", &P::desktop_enabled),
    required<Bool>("attention", &P::attention), required<Bool>("finishedWork", &P::finished_work),
    required<Bool>("preview", &P::preview), required<Bool>("showNames", &P::show_names));

using PR = NotificationPreferencesResult;
constexpr auto kPreferencesResult =
    record::fields<PR>(kStrict, required<Alone<kPreferences>>("preferences", &PR::preferences),
                       required<Alone<kHealth>>("health", &PR::health),
                       required<Bool>("desktopPromptDue", &PR::desktop_prompt_due));

// This form and the cutoff form share no member and both refuse unlisted ones, so no object fits
// both. One holding `ids` as well as `cutoff` fits neither.
constexpr auto kReadIds =
    record::fields<ReadIds>(kStrict, required<record::Texts>("ids", &ReadIds::ids));
constexpr auto kReadCutoff =
    record::fields<ReadCutoff>(kStrict, required<Text>("cutoff", &ReadCutoff::cutoff));

}  // namespace

std::expected<NotificationTarget, ReadError> read_target(const json::Value& v) {
  CALDERMOSS_TRY(kind, record::read_tag(v, "kind"));
  // These spellings must match the ones to_json writes for targets; a new kind needs a branch in
  // both places and an alternative in the variant.
  if (kind == "project")
    return target_of<kProjectTarget>(v);
  if (kind == "preview")
    return target_of<kPreviewTarget>(v);
  if (kind == "task")
    return target_of<kTaskTarget>(v);
  return std::unexpected(ReadError::invalid("kind", "not a target kind"));
}

std::expected<NotificationRecord, ReadError> read_record(const json::Value& v) {
  return record::read(kRecord, v);
}

std::expected<NotificationHealth, ReadError> read_health(const json::Value& v) {
  return record::read(kHealth, v);
}

// There are three outcomes to tell apart: an error, a success holding a claim, and a success
// holding nothing. Testing only the outer result does not prove there is a claim.
std::expected<std::optional<DesktopClaim>, ReadError> read_claim_reply(const json::Value& v) {
  return record::Nullable<record::Of<kClaim>>::read(v);
}

std::expected<NotificationListResult, ReadError> read_list_result(const json::Value& v) {
  return record::read(kList, v);
}

std::expected<NotificationReadResult, ReadError> read_read_result(const json::Value& v) {
  return record::read(kReadResult, v);
}

std::expected<NotificationTargetResult, ReadError> read_target_result(const json::Value& v) {
  return record::read(kTargetResult, v);
}

std::expected<NotificationPreferences, ReadError> read_preferences(const json::Value& v) {
  return record::read(kPreferences, v);
}

std::expected<NotificationPreferencesResult, ReadError> read_preferences_result(
    const json::Value& v) {
  return record::read(kPreferencesResult, v);
}

std::expected<NotificationReadInput, std::string> NotificationReadInput::from_json_arg(
    const json::Value& v) {
  // A failed first attempt is no error yet. For an object with only `cutoff`, this read fails on
  // the missing `ids` and the next one succeeds. Both read errors are dropped, so the caller
  // learns only that neither form matched.
  if (auto ids = record::read(kReadIds, v))
    return NotificationReadInput{std::move(*ids)};
  if (auto cutoff = record::read(kReadCutoff, v))
    return NotificationReadInput{std::move(*cutoff)};
  return std::unexpected(
      std::string("data did not match any variant of untagged enum NotificationReadInput"));
}

std::expected<NotificationPreferences, std::string> NotificationPreferences::from_json_arg(
    const json::Value& v) {
  auto read = read_preferences(v);
  // Passes on the message alone; the path of the faulty member is lost here.
  if (!read)
    return std::unexpected(std::move(read.error().message));
  return *read;
}

json::Value to_json(const NotificationTarget& target) {
  return std::visit(
      [](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        // Chosen at compile time because each description fits only its own struct; an ordinary
        // `if` would have to compile all three writes for every alternative.
        if constexpr (std::is_same_v<T, ProjectTarget>)
          return record::tagged("kind", "project", record::write(kProjectTarget, t));
        else if constexpr (std::is_same_v<T, TaskTarget>)
          return record::tagged("kind", "task", record::write(kTaskTarget, t));
        else
          return record::tagged("kind", "preview", record::write(kPreviewTarget, t));
      },
      target.where);
}

json::Value to_json(const NotificationRecord& record) {
  return record::write(kRecord, record);
}

json::Value to_json(const NotificationHealth& health) {
  return record::write(kHealth, health);
}

json::Value to_json(const NotificationListResult& result) {
  return record::write(kList, result);
}

json::Value to_json(const NotificationReadInput& input) {
  if (const auto* ids = std::get_if<ReadIds>(&input.form))
    return record::write(kReadIds, *ids);
  // With two alternatives, not being ReadIds means being ReadCutoff, so this get finds its value.
  // A third form would need its own branch before it.
  return record::write(kReadCutoff, std::get<ReadCutoff>(input.form));
}

json::Value to_json(const NotificationTargetResult& result) {
  return record::write(kTargetResult, result);
}

json::Value to_json(const NotificationPreferences& preferences) {
  return record::write(kPreferences, preferences);
}

json::Value to_json(const NotificationPreferencesUpdate& update) {
  json::Value out = to_json(update.preferences);
  // Tests whether a value was given, not whether it is true: an explicit false is sent as well.
  // The added member is not in kPreferences, so read_preferences would refuse this object.
  if (update.resolve_desktop_prompt)
    out["resolveDesktopPrompt"] = *update.resolve_desktop_prompt;
  return out;
}

json::Value to_json(const NotificationPreferencesResult& result) {
  return record::write(kPreferencesResult, result);
}

}  // namespace caldermoss::notifications

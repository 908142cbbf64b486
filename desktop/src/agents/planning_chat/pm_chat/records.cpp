/*
 * Describes the agent service's threads and turns and the page's try-once review as tables of
 * members, then reads and writes JSON through them. Each table serves both directions, so a change
 * to one alters what is accepted as well as what is sent on. Service records tolerate unknown
 * members, while the page's review refuses them. A thread detail is the one record made of two
 * tables laid over the same object.
 */
#include "agents/planning_chat/pm_chat/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::planning_chat::pm_chat {

namespace {

namespace record = json::record;
using record::Bool;
using record::Text;
using Count = record::Int<std::uint32_t>;

// Agent-service records: members it adds later are dropped.
constexpr record::Options kReply{.unknown = json::UnknownMembers::ignore, .array_form = false};
// The page's record: exactly its members, its faults worded for the page.
constexpr record::Options kPage{.array_form = false, .located = true};

using S = PmChatThreadSummary;
// Also the first half of a thread detail and the element of a thread list, so a member added here
// appears in all three.
constexpr auto kSummary =
    record::fields<S>(kReply, record::required<Text>("threadId", &S::thread_id),
                      record::required<Text>("title", &S::title),
                      record::optional<Named<PmChatTitleSource>>("titleSource", &S::title_source),
                      record::required<Named<PmChatProvider>>("provider", &S::provider),
                      record::or_null<Text>("providerSessionId", &S::provider_session_id),
                      record::or_null<Text>("modelId", &S::model_id),
                      record::or_null<Text>("projectId", &S::project_id),
                      record::or_null<Text>("projectName", &S::project_name),
                      record::required<Named<PmChatThreadStatus>>("status", &S::status),
                      record::required<Count>("turnCount", &S::turn_count),
                      record::or_null<Text>("lastTurnAt", &S::last_turn_at),
                      record::required<Text>("createdAt", &S::created_at),
                      record::required<Text>("updatedAt", &S::updated_at));

using T = PmChatTurnRecord;
// Its names feed `is_turn_member` as well, so a member added here also comes under the check for
// repeats in event lines.
constexpr auto kTurn = record::fields<T>(
    kReply, record::required<Text>("turnId", &T::turn_id),
    record::required<Text>("threadId", &T::thread_id),
    record::required<Count>("sequence", &T::sequence),
    record::required<Named<PmChatTurnRole>>("role", &T::role),
    record::required<Named<PmChatTurnStatus>>("status", &T::status),
    record::required<Text>("body", &T::body), record::or_null<Text>("toolName", &T::tool_name),
    record::or_null<Text>("toolSummary", &T::tool_summary),
    // Required even when null: a turn without it is not one the agent service wrote.
    record::required<record::Any>("metadata", &T::metadata),
    record::required<Text>("createdAt", &T::created_at));

// What a detail adds after the summary's members, which stand beside them.
using D = PmChatThreadDetail;
constexpr auto kDetailTail =
    record::fields<D>(kReply, record::required<record::List<record::Of<kTurn>>>("turns", &D::turns),
                      record::optional<Bool>("hasOlderTurns", &D::has_older_turns),
                      record::optional<Bool>("hasRunningTurn", &D::has_running_turn));

using L = PmChatThreadListResult;
constexpr auto kList = record::fields<L>(
    kReply, record::required<record::List<record::Of<kSummary>>>("threads", &L::threads));

using I = ReviewedProviderIncident;
constexpr auto kIncident = record::fields<I>(kPage, record::required<Text>("id", &I::id),
                                             record::required<Count>("version", &I::version));

// Each incident words its faults from its own top, as the page has always been told them.
struct Incident {
  using type = ReviewedProviderIncident;
  // The path handed in is dropped on purpose: a fault in the third incident is worded without its
  // place in the list.
  static record::Read<type> read(const json::Value& value, std::string_view = {}) {
    return record::read(kIncident, value);
  }
  static void write(const type& incident, json::Value& out) {
    record::write(kIncident, incident, out);
  }
};

using R = ProviderTryOnceReview;
// All three members must be present; an empty `incidents` list still has to be sent as a list.
constexpr auto kReview =
    record::fields<R>(kPage, record::required<Count>("connectionRevision", &R::connection_revision),
                      record::required<Text>("modelId", &R::model_id),
                      record::required<record::List<Incident>>("incidents", &R::incidents));

}  // namespace

// Joins the names in table order; for a thread's status the text is "expected one of active,
// read_only".
json::ReadError detail::not_one_of(std::string_view path, std::span<const std::string_view> names) {
  return json::ReadError::invalid(std::string(path),
                                  fmt::format("expected one of {}", fmt::join(names, ", ")));
}

// Keeps an empty text apart from a missing one: "" stays "", and only an absent value becomes
// null.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::expected<PmChatThreadSummary, json::ReadError> read_thread_summary(const json::Value& value) {
  return record::read(kSummary, value);
}

std::expected<PmChatTurnRecord, json::ReadError> read_turn(const json::Value& value) {
  return record::read(kTurn, value);
}

// Asks the description itself, so there is no second list of names to keep in step. Names inside a
// turn's `metadata` are not known to it, and the caller must make sure the name comes from the
// turn's own object.
bool is_turn_member(std::string_view name) {
  return std::ranges::find(kTurn.names, name) != kTurn.names.end();
}

// Reads the same flat object twice, once for the summary's members and once for the rest. Each
// pass meets the other's members as unknown, so this works only while both descriptions ignore
// unknown members; under the page's strict options neither pass would succeed.
std::expected<PmChatThreadDetail, json::ReadError> read_thread_detail(const json::Value& value) {
  // A fault in the summary returns at once, so when both halves are faulty the summary's error is
  // the one reported.
  CALDERMOSS_TRY(summary, record::read(kSummary, value));
  CALDERMOSS_TRY(detail, record::read(kDetailTail, value));
  // The second pass leaves `summary` at its defaults, so it has to be filled in before the detail
  // is returned.
  detail.summary = std::move(summary);
  return detail;
}

std::expected<PmChatThreadListResult, json::ReadError> read_thread_list(const json::Value& value) {
  return record::read(kList, value);
}

// Used for reviews that come from the page, where a misspelt or extra member is an error rather
// than something to skip.
std::expected<ProviderTryOnceReview, json::ReadError> read_try_once_review(
    const json::Value& value) {
  return record::read(kReview, value);
}

json::Value to_json(const PmChatThreadSummary& summary) {
  return record::write(kSummary, summary);
}

json::Value to_json(const PmChatTurnRecord& turn) {
  return record::write(kTurn, turn);
}

// Mirrors the reader: the summary's members are written first, then `turns` and the two flags are
// appended to the same object instead of nesting a `summary` member. The two descriptions must
// therefore share no member name.
json::Value to_json(const PmChatThreadDetail& detail) {
  json::Value out = record::write(kSummary, detail.summary);
  record::append(kDetailTail, detail, out);
  return out;
}

json::Value to_json(const PmChatThreadListResult& list) {
  return record::write(kList, list);
}

// Serves both places a review is sent from, the queue's try-once action and a directly submitted
// turn.
json::Value to_json(const ProviderTryOnceReview& review) {
  return record::write(kReview, review);
}

}  // namespace caldermoss::planning_chat::pm_chat

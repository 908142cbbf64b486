/*
 * Turns a metric request into at most one analytics batch. schedule_metric takes the in-flight
 * flag of the kind and spawns metric_task, which first spawns prepare to capture a consent lease,
 * build the event and reserve its mark, and then deliver to post it. The mark is reserved before
 * the post, so a failed delivery leaves it set. The consent revision runs through all of it:
 * prepare checks it against the request, deliverable against the finished event, and deliver
 * verifies the lease once more before sending.
 */
#include "product/operations/usage_events/usage_events.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "json/record.hpp"
#include "product/operations/preference_store/preference_store.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::product_operations::usage_events {

namespace {

using consent::ConsentLease;
using consent::ConsentPurpose;
namespace store = preference_store;
namespace record = json::record;

// The agent service's word that a first useful task ran.
struct Signal {
  std::string type;
  std::uint64_t consent_revision = 0;
  std::uint64_t occurred_at_ms = 0;
};
// A line that reads:
// {"type":"product_activity.first_useful_task","consentRevision":3,"occurredAtMs":1700000000000}.
// The type is plain text here; accepted_sidecar_result compares it with kSignalType.
constexpr auto kSignal = record::fields<Signal>(
    record::Options{.array_form = false}, record::required<record::Text>("type", &Signal::type),
    record::required<record::U64>("consentRevision", &Signal::consent_revision),
    record::required<record::U64>("occurredAtMs", &Signal::occurred_at_ms));

struct Reply {
  std::string status;
  std::optional<std::vector<json::Value>> quota_limited;
};
constexpr auto kReply = record::fields<Reply>(
    record::Options{.array_form = false}, record::required<record::Text>("status", &Reply::status),
    record::optional<record::List<record::Any>>("quota_limited", &Reply::quota_limited));

// Releases the kind's in-flight flag when the task ends, however it ends.
class WorkGuard {
 public:
  WorkGuard(std::shared_ptr<InFlight> flags, std::size_t index)
      : flags_(std::move(flags)), index_(index) {}
  // Moving the shared_ptr leaves the source null, so the destructor of a moved-from guard skips
  // the store and only the last holder releases the flag.
  WorkGuard(WorkGuard&& other) noexcept : flags_(std::move(other.flags_)), index_(other.index_) {}
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;
  WorkGuard& operator=(WorkGuard&&) = delete;
  ~WorkGuard() {
    if (flags_)
      (*flags_)[index_].store(false);
  }

 private:
  std::shared_ptr<InFlight> flags_;
  std::size_t index_;
};

struct Prepared {
  ConsentLease lease;
  json::Value event;
};

enum class Preparation { prepared, already_recorded, unavailable };

// The date is in UTC, whatever the user's time zone: 23:30 on 4 March at UTC-5 gives "2024-03-05".
std::string day_of(std::chrono::system_clock::time_point moment) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(moment)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Every check here comes before reserve_usage, so a request refused by one of them leaves its mark
// free for a later request. `out` is filled only when the result is Preparation::prepared.
Preparation prepare(const ProductOperations& ops, const MetricRequest& request,
                    std::optional<Prepared>& out) {
  // Read before the lease is captured, so that time spent on the capture cannot turn a moment that
  // lay in the future into a past one.
  const auto now = std::chrono::system_clock::now();
  if (!ops.context || !ops.preferences)
    return Preparation::unavailable;
  // The result has two layers, and an empty one of either kind means there is no lease and so no
  // event.
  auto captured = ops.preferences->capture(ConsentPurpose::usage_reporting);
  if (!captured || !*captured)
    return Preparation::unavailable;
  ConsentLease lease = std::move(**captured);
  if (request.occurred.time_since_epoch().count() < 0)
    return Preparation::unavailable;
  // The cast drops what is below a millisecond. With consent changed at 1000 ms, an event at
  // 1000.4 ms becomes 1000 and is refused by the >= below; one at 1001 ms passes.
  const auto occurred_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(request.occurred.time_since_epoch())
          .count();
  // A signal from the agent service names the revision it was made under: one from revision 4 is
  // dropped when the lease is at 5. Requests without a revision skip this check.
  if (request.expected_revision && *request.expected_revision != lease.revision())
    return Preparation::unavailable;
  // Nothing that happened at or before the last change of consent is ever sent.
  if (lease.changed_at_ms() >= occurred_ms || request.occurred > now)
    return Preparation::unavailable;
  json::Value properties = json::Value::object();
  if (request.activity)
    properties["activity"] = *request.activity;
  auto event = event_contract::project_event(*ops.context, lease, request.name, properties,
                                             request.occurred);
  if (!event)
    return Preparation::unavailable;
  // Only the daily mark carries a value, its date, which sets one day's activity apart from the
  // next. The other two are plain one-time marks.
  store::UsageMark mark = store::Activated{};
  if (request.kind == Kind::foreground_activity)
    mark = store::ActivityDay{day_of(request.occurred)};
  else if (request.kind == Kind::first_useful_task)
    mark = store::UsefulTask{};
  // An error means the mark could not be reserved; false means it was there already. metric_task
  // reports the second as true but sends nothing for it.
  auto reserved = ops.preferences->reserve_usage(lease, mark);
  if (!reserved)
    return Preparation::unavailable;
  if (!*reserved)
    return Preparation::already_recorded;
  out = Prepared{std::move(lease), std::move(*event)};
  return Preparation::prepared;
}

// Runs only after deliverable has passed, which is what allows hosts.analytics to be dereferenced
// here without a check.
void deliver(const ProductOperations& ops, const std::string& body, const ConsentLease& lease) {
  // Consent can change between the reservation and the start of this task, so the lease is
  // verified again as the last step before the request is built.
  if (!ops.preferences->verify_current(lease, ConsentPurpose::usage_reporting))
    return;
  outside_http::Request request;
  request.method = outside_http::Method::post;
  request.url = *ops.hosts.analytics + "/batch/";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.time_limit = kDeliveryDeadline;
  request.max_body_bytes = kMaxReplyBytes;
  auto response = outside_http::send(ops.hosts.http, request);
  if (!response || response->status != 200)
    return;
  // The outcome is not kept: a batch the service did not take is not sent again.
  (void)acknowledged(response->body);
}

// Last comparison of the event with the transport and the lease it was prepared under. It also
// establishes that transport.service is set, which metric_task needs to read the project token.
bool deliverable(const ProductOperations& ops, const Prepared& prepared) {
  const auto& event = prepared.event;
  if (!ops.transport.service || !ops.hosts.analytics || !event_contract::valid_event(event))
    return false;
  if (!event["environment"].is_string() ||
      event["environment"].get<std::string>() != ops.transport.environment)
    return false;
  if (!event["consentRevision"].is_number_unsigned() ||
      event["consentRevision"].get<std::uint64_t>() != prepared.lease.revision())
    return false;
  const auto& id = prepared.lease.snapshot().installation_id;
  return event["installationId"].is_string() && id &&
         event["installationId"].get<std::string>() == *id;
}

void metric_task(std::shared_ptr<ProductOperations> ops, MetricRequest request, WorkGuard guard,
                 std::shared_ptr<Outcome> outcome) {
  // Shared ownership, because metric_task may return at its deadline while the preparation is
  // still writing here; references to its locals would dangle.
  struct Shared {
    std::optional<Prepared> prepared;
    Preparation result = Preparation::unavailable;
  };
  auto shared = std::make_shared<Shared>();
  // The guard stays with the preparation: a slow one keeps its kind in flight until it ends.
  auto guard_holder = std::make_shared<WorkGuard>(std::move(guard));
  auto preparation = ops->runtime->spawn([ops, request, shared, guard_holder] {
    shared->result = prepare(*ops, request, shared->prepared);
  });
  auto finished = preparation.join(
      async_runtime::Deadline::after(async_runtime::steady_clock(), kPreparationWait));
  // The preparation may still be writing to `shared`, so it must not be read on this path. Nothing
  // is sent, even if the preparation succeeds later.
  if (!finished) {
    outcome->set(false);
    return;
  }
  // Answered before the delivery starts: a waiter learns that the mark is reserved, not that the
  // service took the event.
  outcome->set(shared->result != Preparation::unavailable);
  if (shared->result != Preparation::prepared || !deliverable(*ops, *shared->prepared))
    return;
  auto body = capture_body(shared->prepared->event, ops->transport.service->project_token);
  if (!body)
    return;
  // The delivery races the lease: any change of consent abandons it.
  auto lease = shared->prepared->lease;
  // Holding guard_holder keeps the kind in flight until deliver returns, even when the loop below
  // stops waiting first.
  auto delivery = ops->runtime->spawn(
      [ops, body = std::move(*body), lease, guard_holder] { deliver(*ops, body, lease); });
  // The wait ends when the delivery finishes, the lease is cancelled or kDeliveryDeadline passes.
  // Slices of at most 20 ms let the loop look at delivery.finished() in between.
  const auto until = std::chrono::steady_clock::now() + kDeliveryDeadline;
  while (!delivery.finished()) {
    const auto slice =
        std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (lease.wait_cancelled(slice) || std::chrono::steady_clock::now() >= until)
      return;
  }
}

}  // namespace

// The first value wins; a later call changes nothing. The lock is released before notifying, so a
// woken waiter does not run straight into it.
void Outcome::set(bool value) {
  {
    std::lock_guard lock(mutex_);
    if (!value_)
      value_ = value;
  }
  cv_.notify_all();
}

// The predicate is tested before sleeping, so a value set earlier returns at once, and a spurious
// wakeup goes back to waiting.
bool Outcome::wait(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, until, [this] { return value_.has_value(); });
  return value_.value_or(false);
}

std::shared_ptr<Outcome> schedule_metric(const std::shared_ptr<ProductOperations>& ops,
                                         MetricRequest request) {
  if (!ops || !ops->usage_configured() || !ops->runtime)
    return nullptr;
  const auto index = static_cast<std::size_t>(request.kind);
  bool expected = false;
  // One atomic step tests and takes the flag, so of two threads asking for the same kind only one
  // goes on. The other gets nullptr and its request is not queued.
  if (!(*ops->in_flight)[index].compare_exchange_strong(expected, true))
    return nullptr;
  // From here on the guard owns the flag: if an allocation or the spawn throws, its destructor
  // frees the kind again.
  WorkGuard guard(ops->in_flight, index);
  auto outcome = std::make_shared<Outcome>();
  auto handle = ops->runtime->spawn(
      [ops, request = std::move(request), guard = std::move(guard), outcome]() mutable {
        // The guard cannot be copied, so the lambda has to be mutable to move it on into the task.
        metric_task(ops, std::move(request), std::move(guard), outcome);
      });
  (void)handle;  // detached: nobody waits for the task
  return outcome;
}

void record_activation(const std::shared_ptr<ProductOperations>& operations) {
  (void)schedule_metric(
      operations, MetricRequest{"installation_activated", Kind::installation_activated,
                                std::nullopt, std::chrono::system_clock::now(), std::nullopt});
}

void accepted_sidecar_result(const std::shared_ptr<ProductOperations>& operations,
                             std::string_view line) {
  // A line above 256 bytes is dropped before any parsing.
  if (line.size() > kMaxSignalBytes || !operations)
    return;
  auto value = json::parse(line);
  auto signal = value ? record::read(kSignal, *value) : std::unexpected(value.error());
  // The first millisecond of the year 10000 is out of range for an event time.
  if (!signal || signal->type != kSignalType || signal->occurred_at_ms >= 253'402'300'800'000ULL)
    return;
  const auto occurred = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<std::int64_t>(signal->occurred_at_ms)));
  (void)schedule_metric(operations,
                        MetricRequest{"first_useful_task", Kind::first_useful_task, std::nullopt,
                                      occurred, signal->consent_revision});
}

std::optional<std::string> capture_body(const json::Value& event, std::string_view token) {
  if (!event.is_object() || !event.contains("properties") || !event["properties"].is_object())
    return std::nullopt;
  nlohmann::json properties = event["properties"];
  // These members sit at the top level of the event and are copied into the properties, replacing
  // any of the same name. One the event lacks is written as null, not left out.
  for (const char* name : {"schemaVersion", "consentRevision", "appVersion", "target", "osVersion",
                           "environment", "surface"}) {
    properties[name] = event.contains(name) ? nlohmann::json(event[name]) : nlohmann::json();
  }
  // Ask the service not to build a person profile and not to locate the sender.
  properties["$process_person_profile"] = false;
  properties["$geoip_disable"] = true;
  const auto member = [&](const char* name) {
    return event.contains(name) ? nlohmann::json(event[name]) : nlohmann::json();
  };
  nlohmann::json item = {{"uuid", member("eventId")},
                         {"event", member("event")},
                         {"distinct_id", member("installationId")},
                         {"timestamp", member("timestamp")},
                         {"properties", std::move(properties)}};
  // nlohmann::json keeps members sorted by name.
  nlohmann::json body = {{"api_key", std::string(token)}, {"batch", nlohmann::json::array({item})}};
  return body.dump();
}

bool acknowledged(std::string_view reply) {
  json::ReadOptions options;
  options.max_bytes = kMaxReplyBytes;
  auto value = json::parse(reply, options);
  if (!value)
    return false;
  auto read = record::read(kReply, *value);
  // A quota_limited list that is absent or empty counts as taken. A single entry of any type makes
  // the answer false, even with status "Ok".
  return read && read->status == "Ok" && (!read->quota_limited || read->quota_limited->empty());
}

}  // namespace caldermoss::product_operations::usage_events

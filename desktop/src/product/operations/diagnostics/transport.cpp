/*
 * Carries a crash event from capture to the crash ingest. DiagnosticClient gives the event an id,
 * checks its stamp and projects it, then passes it as envelope text to DiagnosticTransport, which
 * parses and projects it again before queueing it. One worker thread, started by the first queued
 * report, projects each item a last time without its internal tags and posts it. mutex_ guards the
 * queue, the busy flag and the generation, while the snapshot slot has a lock of its own. A failed
 * step drops the report without giving the caller a reason.
 */
#include "product/operations/diagnostics/transport.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "digest/digest.hpp"
#include "random/random.hpp"
#include "threads/threads.hpp"

namespace caldermoss::product_operations::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> event_id() {
  std::array<std::byte, 16> bytes{};
  if (!random::fill(bytes))
    return std::nullopt;
  return digest::hex(bytes);
}

}  // namespace

// The item's length counts the payload bytes without the newline after them, while the size bound
// covers all three lines. An event without an id gets a null event_id in the header.
std::optional<std::string> envelope_bytes(const json::Value& event) {
  auto payload = json::write(event);
  if (!payload)
    return std::nullopt;
  nlohmann::json header = {{"event_id", event.contains("event_id")
                                            ? nlohmann::json(event["event_id"])
                                            : nlohmann::json()}};
  nlohmann::json item = {{"length", payload->size()}, {"type", "event"}};
  std::string text = header.dump() + "\n" + item.dump() + "\n" + *payload + "\n";
  if (text.size() > kMaxEnvelopeBytes)
    return std::nullopt;
  return text;
}

DiagnosticTransport::DiagnosticTransport(std::shared_ptr<consent::ProductPreferences> preferences,
                                         CrashIngest ingest, std::shared_ptr<SnapshotSlot> slot)
    : preferences_(std::move(preferences)), ingest_(std::move(ingest)), slot_(std::move(slot)) {}

// worker_ is the last member, so it is destroyed, and thereby joined, first, while the queue,
// mutex and condition variable it uses still exist. If no report ever started it, the stop request
// does nothing.
DiagnosticTransport::~DiagnosticTransport() {
  worker_.request_stop();
  cv_.notify_all();
}

void DiagnosticTransport::send_envelope(std::string_view bytes) {
  auto snapshot = slot_->try_copy();
  if (!snapshot || bytes.size() > kMaxEnvelopeBytes)
    return;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\n', start);
    const auto piece = bytes.substr(start, end == std::string_view::npos ? end : end - start);
    if (!piece.empty())
      pieces.push_back(piece);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  // One envelope header plus one to three pairs of item header and payload, which puts the item
  // headers at 1, 3 and 5. Empty pieces were skipped, so the final newline adds none.
  if (pieces.size() != 3 && pieces.size() != 5 && pieces.size() != 7)
    return;
  std::optional<json::Value> event;
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
    auto header = json::parse(pieces[i]);
    if (!header || !header->is_object() || !header->contains("type") ||
        !(*header)["type"].is_string())
      return;
    const auto type = (*header)["type"].get<std::string>();
    if (type == "client_report")
      continue;
    if (type != "event" || event)
      return;
    auto payload = json::parse(pieces[i + 1]);
    if (!payload)
      return;
    event = std::move(*payload);
  }
  if (!event)
    return;
  auto projected = project(*event, *snapshot, true);
  if (!projected)
    return;
  {
    std::lock_guard lock(mutex_);
    // The item being sent has already left the queue, so one report can be in flight while two
    // wait.
    if (queue_.size() >= 2)
      return;
    queue_.push_back(Pending{projected->dump(), snapshot->stamp, Clock::now(), generation_});
    // The sender starts with the first report: most runs never send one, and a thread waiting
    // for it all along would be kept for nothing.
    if (!worker_.joinable()) {
      // The new thread blocks on mutex_ until this scope ends, so it finds the item already
      // queued. On failure worker_ stays unjoinable and the next report tries again.
      auto worker = threads::make([this](std::stop_token stop) { run(stop); });
      if (!worker) {
        // No thread to send it (the user's process limit): the report is dropped, as one
        // beyond the queue is.
        queue_.pop_back();
        return;
      }
      worker_ = std::move(*worker);
    }
  }
  cv_.notify_all();
}

// Queued items are not removed here. Each keeps the generation it was queued under, so current()
// refuses it once the worker takes it, and a send in flight sees the same mismatch through
// keep_going.
void DiagnosticTransport::invalidate() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

bool DiagnosticTransport::wait_idle(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, until, [this] { return queue_.empty() && !busy_; });
}

bool DiagnosticTransport::current(const Pending& item, const consent::ConsentLease& lease) {
  if (Clock::now() - item.created >= kSendWindow)
    return false;
  {
    std::lock_guard lock(mutex_);
    if (generation_ != item.generation)
      return false;
  }
  if (lease.changed())
    return false;
  auto snapshot = slot_->copy();
  return snapshot && snapshot->stamp == item.stamp && snapshot->current();
}

void DiagnosticTransport::run(std::stop_token stop) {
  for (;;) {
    Pending item;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      cv_.notify_all();
      // After a stop request the wait returns whether the queue holds anything, so leftover items
      // still pass through handle, with the stop already set, before the thread ends.
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); }))
        return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so wait_idle never sees an empty queue and an idle
      // worker while an item is in hand.
      busy_ = true;
    }
    // Runs without mutex_ held, because current() locks it again during the send.
    handle(std::move(item), stop);
  }
}

void DiagnosticTransport::handle(Pending item, std::stop_token stop) {
  auto snapshot = slot_->copy();
  if (!snapshot || snapshot->stamp != item.stamp || Clock::now() - item.created >= kSendWindow)
    return;
  auto stamped = json::parse(item.event);
  if (!stamped)
    return;
  auto final_event = project(*stamped, *snapshot, false);
  if (!final_event)
    return;
  const auto& lease = snapshot->lease;
  if (!preferences_->verify_current(lease, consent::ConsentPurpose::crash_reporting) ||
      !current(item, lease))
    return;
  auto envelope = envelope_bytes(*final_event);
  // The window runs from queueing, so time spent behind another item counts: one that waited 1.2
  // seconds has at most 3.8 left for its request.
  const auto deadline = item.created + kSendWindow;
  if (!envelope || Clock::now() >= deadline)
    return;

  outside_http::Request request;
  request.method = outside_http::Method::post;
  request.url = ingest_.endpoint;
  request.headers = {{"content-type", "application/x-sentry-envelope"},
                     {"x-sentry-auth", "Sentry sentry_version=7,sentry_key=" + ingest_.key +
                                           ",sentry_client=caldermoss-forvale"}};
  request.body = std::move(*envelope);
  request.time_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A change of consent or the transport's end abandons the exchange at its next slice.
  request.stop = std::move(stop);
  // Captures item and lease by reference; both live in this call, which lasts as long as the send
  // does.
  request.keep_going = [&] { return current(item, lease); };
  (void)outside_http::send(ingest_.http, request);
}

DiagnosticClient::DiagnosticClient(std::shared_ptr<SnapshotSlot> slot,
                                   std::shared_ptr<DiagnosticTransport> transport)
    : slot_(std::move(slot)), transport_(std::move(transport)) {}

std::optional<json::Value> DiagnosticClient::before_send(json::Value event) {
  auto snapshot = slot_->try_copy();
  if (!snapshot)
    return std::nullopt;
  const auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_object() || !tags->contains("forvale_stamp") ||
      (*tags)["forvale_stamp"] != snapshot->stamp)
    return std::nullopt;
  return project(event, *snapshot, true);
}

// A returned id means the envelope reached send_envelope, not that it was sent: the transport may
// still drop it, for instance when two are waiting.
std::string DiagnosticClient::capture(json::Value event) {
  if (!event.is_object())
    return {};
  if (!event.contains("event_id")) {
    auto id = event_id();
    if (!id)
      return {};
    event["event_id"] = *id;
  }
  const std::string id = event["event_id"].is_string() ? event["event_id"].get<std::string>() : "";
  auto admitted = before_send(std::move(event));
  if (!admitted)
    return {};
  auto envelope = envelope_bytes(*admitted);
  if (!envelope)
    return {};
  transport_->send_envelope(*envelope);
  return id;
}

}  // namespace caldermoss::product_operations::diagnostics

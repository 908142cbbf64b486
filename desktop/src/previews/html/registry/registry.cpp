/*
 * Window entries and embedded entries live in two maps, each behind its own mutex, and no method
 * takes both locks, so there is no lock order to keep. A window entry begins with a reservation,
 * can carry a closing mark, and ends either by plain removal or by the departure call that reports
 * the mark. The hook flag and the measurement counter are atomics and need neither mutex.
 */
#include "previews/html/registry/registry.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "base64/base64.hpp"
#include "digest/digest.hpp"
#include "previews/html/policy/policy.hpp"
#include "random/random.hpp"

namespace caldermoss::html_previews::registry {
namespace {

template <std::size_t N>
std::optional<std::array<std::byte, N>> random_bytes() {
  // A failed fill yields nothing, so the zeroed array is not mistaken for random bytes.
  std::array<std::byte, N> bytes{};
  if (!random::fill(bytes))
    return std::nullopt;
  return bytes;
}

// The URL alphabet has no "/", so a handle stays one path segment when the protocol splits the
// address.
std::string base64url(std::span<const std::byte> bytes) {
  return base64::encode_url_unpadded(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::optional<std::string> new_handle() {
  auto bytes = random_bytes<32>();
  if (!bytes)
    return std::nullopt;
  return base64url(*bytes);
}

std::optional<std::string> new_preview_id() {
  auto bytes = random_bytes<16>();
  if (!bytes)
    return std::nullopt;
  return digest::hex(std::span<const std::byte>(*bytes));
}

std::expected<WindowReservation, std::string> HtmlPreviews::reserve(
    std::string title, Document document, std::optional<std::string> scenario) {
  // The lock is held from the count to the insertion; otherwise two callers could both see the
  // last free place and exceed the limit.
  std::lock_guard lock(windows_mutex_);
  if (windows_.size() >= policy::kMaxWindows)
    return std::unexpected(std::string(policy::kWindowLimitText));
  // Both values are drawn before the map is touched, so a failure leaves no half-made entry
  // behind.
  auto preview_id = new_preview_id();
  auto handle = new_handle();
  if (!preview_id || !handle)
    return std::unexpected(std::string(kNoRandomText));
  // The label derives from the preview id, while the handle is drawn separately, so knowing a
  // label does not reveal the handle.
  WindowReservation reservation{*preview_id, std::string(policy::kWindowLabelPrefix) + *preview_id,
                                *handle};
  windows_[reservation.label] = WindowEntry{
      Snapshot{*handle, std::move(title), std::move(document), std::move(scenario)}, false};
  return reservation;
}

std::expected<std::string, std::string> HtmlPreviews::reserve_embedded(
    Document document, std::optional<std::string> scenario) {
  std::lock_guard lock(embedded_mutex_);
  if (embedded_.size() >= policy::kMaxEmbedded)
    return std::unexpected(std::string(policy::kEmbeddedLimitText));
  auto handle = new_handle();
  if (!handle)
    return std::unexpected(std::string(kNoRandomText));
  // The handle is both the key and part of the value, because a snapshot is handed out without its
  // key.
  embedded_[*handle] = Snapshot{*handle, std::string(), std::move(document), std::move(scenario)};
  return *handle;
}

std::optional<Snapshot> HtmlPreviews::snapshot_for(std::string_view label,
                                                   std::string_view handle) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(std::string(label));
  // A wrong handle and an unknown label give the same answer.
  if (it == windows_.end() || it->second.snapshot.handle != handle)
    return std::nullopt;
  // The copy is made before the lock is released. It duplicates the strings but only adds a share
  // of the document's bytes.
  return it->second.snapshot;
}

std::optional<Snapshot> HtmlPreviews::embedded_snapshot(std::string_view handle) const {
  std::lock_guard lock(embedded_mutex_);
  auto it = embedded_.find(std::string(handle));
  if (it == embedded_.end())
    return std::nullopt;
  return it->second;
}

std::optional<std::string> HtmlPreviews::handle_for(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end())
    return std::nullopt;
  return it->second.snapshot.handle;
}

std::optional<std::string> HtmlPreviews::set_scenario(std::string_view label,
                                                      std::optional<std::string> scenario) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end())
    return std::nullopt;
  // An empty optional clears the scenario. Snapshots handed out earlier keep the old one.
  it->second.snapshot.scenario = std::move(scenario);
  return it->second.snapshot.handle;
}

bool HtmlPreviews::remove(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  return windows_.erase(std::string(label)) > 0;
}

void HtmlPreviews::remove_embedded(std::string_view handle) {
  std::lock_guard lock(embedded_mutex_);
  embedded_.erase(std::string(handle));
}

void HtmlPreviews::clear_embedded() {
  std::lock_guard lock(embedded_mutex_);
  embedded_.clear();
}

// The order is that of the hash map, so it is unspecified. A listed window may be gone by the time
// the caller acts on its label.
std::vector<std::string> HtmlPreviews::labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> out;
  out.reserve(windows_.size());
  for (const auto& [label, entry] : windows_)
    out.push_back(label);
  return out;
}

bool HtmlPreviews::mark_closing(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end())
    return false;
  it->second.closing = true;
  return true;
}

// An unknown label is ignored, which covers a window that went away after it was marked.
void HtmlPreviews::unmark_closing(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(std::string(label)); it != windows_.end())
    it->second.closing = false;
}

// The mark is read and the entry erased under one lock, so the mark cannot change in between. A
// second call for the same label reports removed as false.
Departure HtmlPreviews::remove_departed(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end())
    return {};
  Departure departure{true, it->second.closing};
  windows_.erase(it);
  return departure;
}

bool HtmlPreviews::claim_main_window_hook() {
  bool expected = false;
  // The strong form does not fail spuriously, so the first caller surely wins. Nothing in this
  // class sets the flag back.
  return main_window_hooked_.compare_exchange_strong(expected, true);
}

std::uint64_t HtmlPreviews::next_measurement() {
  // fetch_add returns the value before the addition, hence the extra 1: a counter at 0 gives 1.
  // Concurrent callers get different numbers.
  return measurements_.fetch_add(1) + 1;
}

// The count can be out of date once the lock is released; reserve makes its own check under the
// lock.
std::size_t HtmlPreviews::window_count() const {
  std::lock_guard lock(windows_mutex_);
  return windows_.size();
}

std::size_t HtmlPreviews::embedded_count() const {
  std::lock_guard lock(embedded_mutex_);
  return embedded_.size();
}

}  // namespace caldermoss::html_previews::registry

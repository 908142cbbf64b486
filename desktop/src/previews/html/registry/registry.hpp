#pragma once

// The previews in memory: one entry per open preview window (by window label) and one per
// preview embedded in the main window (by handle), each within its limit. Documents are held
// here and served from here, never written to disk. Every operation locks one of the two maps
// for its own short run and hands out copies, so no lock is held while a page is built.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace caldermoss::html_previews::registry {

// The document's bytes as handed over, shared by every copy of its snapshot.
using Document = std::shared_ptr<const std::string>;

struct Snapshot {
  std::string handle;
  std::string title;  // empty for an embedded preview
  Document document;
  std::optional<std::string> scenario;
};

struct WindowReservation {
  std::string preview_id;  // 32 lower-case hex digits
  std::string label;       // "html-preview-" and the preview id
  std::string handle;
};

// What removing the entry of a window that went away found.
struct Departure {
  bool removed = false;
  bool closing = false;  // the window was being closed on purpose
};

// One per application, made with std::make_shared: the window listeners keep a share of it.
class HtmlPreviews : public std::enable_shared_from_this<HtmlPreviews> {
 public:
  std::expected<WindowReservation, std::string> reserve(std::string title, Document document,
                                                        std::optional<std::string> scenario);
  std::expected<std::string, std::string> reserve_embedded(Document document,
                                                           std::optional<std::string> scenario);

  // The window entry under `label`, only when its handle is exactly `handle`.
  std::optional<Snapshot> snapshot_for(std::string_view label, std::string_view handle) const;
  std::optional<Snapshot> embedded_snapshot(std::string_view handle) const;
  std::optional<std::string> handle_for(std::string_view label) const;
  // The entry's handle once its scenario was replaced; nothing without an entry.
  std::optional<std::string> set_scenario(std::string_view label,
                                          std::optional<std::string> scenario);

  bool remove(std::string_view label);
  void remove_embedded(std::string_view handle);
  void clear_embedded();
  std::vector<std::string> labels() const;

  // A window being closed on purpose keeps its entry (and so its place within the limit) until
  // it is gone; its destroyed event then announces nothing. False without an entry.
  bool mark_closing(std::string_view label);
  void unmark_closing(std::string_view label);
  Departure remove_departed(std::string_view label);

  // True for the one caller that turns the flag from false to true.
  bool claim_main_window_hook();
  // The next measurement number; the first is 1.
  std::uint64_t next_measurement();

  std::size_t window_count() const;
  std::size_t embedded_count() const;

 private:
  struct WindowEntry {
    Snapshot snapshot;
    bool closing = false;
  };
  mutable std::mutex windows_mutex_;
  std::unordered_map<std::string, WindowEntry> windows_;
  mutable std::mutex embedded_mutex_;
  std::unordered_map<std::string, Snapshot> embedded_;
  std::atomic<bool> main_window_hooked_{false};
  std::atomic<std::uint64_t> measurements_{0};
};

// 32 random bytes as unpadded base64url (43 characters); nothing when the system's random
// source fails.
std::optional<std::string> new_handle();
// 16 random bytes as 32 lower-case hex digits.
std::optional<std::string> new_preview_id();

// The text for the practically impossible failure of the system's random source.
inline constexpr std::string_view kNoRandomText =
    "The interactive preview could not be prepared. Try again.";

}  // namespace caldermoss::html_previews::registry

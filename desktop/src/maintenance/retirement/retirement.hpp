#pragma once

// Crash-safe removal of a job directory. Its identity is recorded first, the directory is moved
// aside under a retiring name in one rename, and only what is still that very directory is
// deleted. Each of those steps is durable before the next depends on it, so a later erasing run
// finds one of a few known states and carries the retirement on from there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/repair_journal/identity/identity.hpp"

namespace caldermoss::maintenance::retirement {

using Identity = runtime::repair_journal::DirectoryIdentity;

// None when nothing is at `path`; a real directory's identity; anything else stops the run.
std::expected<std::optional<Identity>, std::string> identity(const std::filesystem::path& path);

// One planned retirement of the directory `name` in `parent`, its record kept in the data
// directory.
class Ledger {
 public:
  // Works out where a retirement of `name` stands and appends the directory it will remove to
  // `targets`. A record or half-written record is honoured only while an erasure is pending, and
  // only for the very directory it names.
  static std::expected<Ledger, std::string> plan(const std::filesystem::path& data,
                                                 const std::filesystem::path& parent,
                                                 std::string_view name,
                                                 std::vector<std::filesystem::path>& targets);

  // Carries the retirement through to its end: record, move aside, delete, drop the record.
  std::expected<void, std::string> finish() &&;

  const std::filesystem::path& live() const { return live_; }
  const std::filesystem::path& retiring() const { return retiring_; }
  const std::filesystem::path& record() const { return record_; }
  const std::filesystem::path& prepare() const { return prepare_; }
  const std::optional<Identity>& target() const { return identity_; }

 private:
  Ledger() = default;

  std::filesystem::path live_;
  std::filesystem::path retiring_;
  std::filesystem::path record_;
  std::filesystem::path prepare_;
  std::optional<Identity> identity_;
};

#ifdef CALDERMOSS_RETIREMENT_STEPS
// Called after each durable step of `finish` with the step's name; test builds use it to end
// the process at a chosen point.
void set_step_hook(void (*hook)(std::string_view step));
#endif

}  // namespace caldermoss::maintenance::retirement

/*
 * Hands out the original environment files that a copy noted, and corrects what a view says about
 * them. The capture sits in the import's entry behind a mutex, which is held to look at, copy or
 * clear the slot but not while the files are reopened. Only environment_sources empties the slot;
 * the other two functions just look at it.
 */
#include "imports/source/copy/originals/source_copy_originals.hpp"

#include <mutex>

#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"

namespace caldermoss::imports::source_copy_originals {

using Candidates = environment_view::EnvironmentFileCandidates;

std::expected<EnvironmentSourceFiles, EnvironmentFileError> environment_sources(
    const NativeCopyImports& copies, const environment_private::EnvironmentAuthority& authority) {
  auto entry = source_copy_lifecycle::existing_entry(copies, authority.import_ref);
  if (!entry)
    return std::unexpected(EnvironmentFileError::originals_unchecked);
  source_copy_manager::EnvironmentSources captured;
  {
    // The capture is copied out so that the slow reopening below can run unlocked.
    std::lock_guard lock((*entry)->environment_sources.mutex);
    if (!(*entry)->environment_sources.value || !*(*entry)->environment_sources.value)
      return std::unexpected(EnvironmentFileError::originals_unchecked);
    captured = *(*entry)->environment_sources.value;
  }
  // These early returns leave the slot filled, so a call with the wrong revision or generation
  // does not cost the matching step its capture.
  if (captured->source_revision != authority.source_revision ||
      captured->native_generation != authority.native_generation || captured->files.empty())
    return std::unexpected(EnvironmentFileError::originals_unchecked);
  if (captured->files.size() > environment_sources::kMaxOriginals)
    return std::unexpected(EnvironmentFileError::too_many_originals);

  // The folder is reopened with no lock held; only a capture still equal to this one is used up.
  auto opened = source_copy_environment::open_files(*captured);
  {
    std::lock_guard lock((*entry)->environment_sources.mutex);
    auto& slot = (*entry)->environment_sources.value;
    // While the lock was released, another call may have emptied the slot or a new capture may
    // have filled it. In either case this call fails, and a newer capture stays in place.
    if (!slot || !*slot || !(**slot == *captured))
      return std::unexpected(EnvironmentFileError::originals_unchecked);
    slot.reset();
  }
  // The block above has ended, so the slot's mutex is no longer held during this call.
  source_copy_lifecycle::retire_idle(copies, *entry, false);
  if (!opened)
    return std::unexpected(EnvironmentFileError::originals_unchecked);
  return std::move(*opened);
}

Candidates original_candidates(const NativeCopyImports& copies, std::string_view import_ref,
                               std::uint64_t source_revision,
                               const std::optional<std::string>& native_generation) {
  auto entry = source_copy_lifecycle::existing_entry(copies, import_ref);
  // Without a generation there is nothing to match a capture against.
  if (!entry || !native_generation)
    return Candidates::unavailable;
  std::lock_guard lock((*entry)->environment_sources.mutex);
  const auto& slot = (*entry)->environment_sources.value;
  if (!slot || !*slot || (*slot)->source_revision != source_revision ||
      (*slot)->native_generation != *native_generation)
    return Candidates::unavailable;
  const std::size_t files = (*slot)->files.size();
  if (files > environment_sources::kMaxOriginals)
    return Candidates::limited;
  return files > 0 ? Candidates::present : Candidates::unavailable;
}

std::expected<void, std::string> project_environment_sources(
    const NativeCopyImports& copies, environment_view::EnvironmentView& view,
    const std::optional<std::string>& native_generation) {
  // Only "present" is looked up again; a view with another value keeps it.
  if (view.environment_file_candidates == Candidates::present)
    view.environment_file_candidates =
        original_candidates(copies, view.import_ref, view.source_revision, native_generation);
  return {};
}

}  // namespace caldermoss::imports::source_copy_originals

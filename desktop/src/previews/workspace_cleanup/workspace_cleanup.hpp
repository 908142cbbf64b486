#pragma once

// The private checkout a Docker preview job works in lies directly in `project-previews` of the
// data root, under a name beginning with "preview-". Before anything in it is removed, its place,
// its name and the identity recorded when it was made are proved again, so a path that was
// swapped for a link or recreated since is never emptied.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "file_access/directory.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::workspace_cleanup {

using file_access::SourceDirectory;
using source_fault::SourceFault;

inline constexpr std::string_view kCheckoutsDirectory = "project-previews";
inline constexpr std::string_view kCheckoutPrefix = "preview-";

// `device_id` and `file_id` are the decimal device and file numbers the checkout had when it was
// made, as its job recorded them.
//
// The open checkout once proved; none when nothing is at its path. UnsafePath for a path outside
// `<data root>/project-previews/preview-*`, SourceChanged when the directory there is not the
// recorded one, AccessDenied when the path cannot be examined, and the faults of opening it.
std::expected<std::optional<SourceDirectory>, SourceFault> verified_checkout(
    const std::filesystem::path& checkout, std::string_view device_id, std::string_view file_id,
    const std::filesystem::path& data_root);

// Empties and removes a proved checkout, within 60 s and the usual size limits; nothing at the
// path is success. A failure leaves it partly emptied, and a later call carries on.
std::expected<void, SourceFault> retire(const std::filesystem::path& checkout,
                                        std::string_view device_id, std::string_view file_id,
                                        const std::filesystem::path& data_root);

}  // namespace caldermoss::previews::workspace_cleanup

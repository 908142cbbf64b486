#pragma once

// The save-for-uninstall hand-off with the maintenance utility. Before it removes the
// application, the utility leaves a request `.uninstall-<token>` holding "save" in the data
// directory and launches the application with the save flag and the token; the running copy
// takes the request over the single-instance hand-over, quits cleanly and leaves the reply
// `.uninstall-<token>.done`: its process id as four bytes in the machine's byte order, or zero
// when the shutdown did not complete. Both are private files, created new.
//
// Nothing here needs the application's framework: the utility writes the request and reads the
// reply with the same names.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace caldermoss::maintenance::installer_shutdown {

inline constexpr std::string_view kFlag = "--caldermoss-save-for-uninstall";
inline constexpr std::string_view kRequestPrefix = ".uninstall-";
inline constexpr std::string_view kReplySuffix = ".done";
inline constexpr std::string_view kRequestContent = "save";
inline constexpr std::size_t kTokenLength = 32;

// The request's path for `token`, or none unless the token is 32 hexadecimal digits (either
// case).
std::optional<std::filesystem::path> request_path(const std::filesystem::path& data_dir,
                                                  std::string_view token);
// The reply beside `request`.
std::filesystem::path reply_path(const std::filesystem::path& request);

// Whether `request` is a private file holding exactly "save".
bool requested(const std::filesystem::path& request);

// The reply's four bytes, and back; a reply of another length is none.
std::array<std::byte, 4> reply_bytes(std::uint32_t pid);
std::optional<std::uint32_t> reply_pid(std::span<const std::byte> bytes);

// Writes the reply of `request`: this process's id when the shutdown completed, else zero. The
// cleanup text when it cannot be written.
std::expected<void, std::string> acknowledge(const std::filesystem::path& request, bool completed);

}  // namespace caldermoss::maintenance::installer_shutdown

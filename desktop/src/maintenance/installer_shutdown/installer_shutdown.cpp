/*
 * Names, checks and answers the request files of the uninstall hand-off. request_path() turns a
 * token into a path, requested() checks the content there, and acknowledge() writes the process id
 * or zero to the path reply_path() derives.
 */
#include "maintenance/installer_shutdown/installer_shutdown.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "digest/digest.hpp"
#include "maintenance/files/messages.hpp"
#include "secret_vault/filesystem.hpp"

namespace caldermoss::maintenance::installer_shutdown {

std::optional<std::filesystem::path> request_path(const std::filesystem::path& data_dir,
                                                  std::string_view token) {
  // Allowing only hexadecimal digits also keeps "/" and ".." out of the file name, so the path
  // stays directly inside data_dir.
  if (token.size() != kTokenLength || !std::ranges::all_of(token, digest::is_hex_digit))
    return std::nullopt;
  return data_dir / (std::string(kRequestPrefix) + std::string(token));
}

std::filesystem::path reply_path(const std::filesystem::path& request) {
  std::filesystem::path reply = request;
  reply += kReplySuffix;
  return reply;
}

bool requested(const std::filesystem::path& request) {
  // The buffer is wiped when it goes.
  const auto content = secret_vault::filesystem::read_private(request);
  return content && content->reveal() == kRequestContent;
}

std::array<std::byte, 4> reply_bytes(std::uint32_t pid) {
  std::array<std::byte, 4> bytes{};
  // Copies the machine's own byte order: 0x1234 is stored as 34 12 00 00 on a little-endian
  // machine.
  std::memcpy(bytes.data(), &pid, bytes.size());
  return bytes;
}

std::optional<std::uint32_t> reply_pid(std::span<const std::byte> bytes) {
  std::uint32_t pid = 0;
  if (bytes.size() != sizeof pid)
    return std::nullopt;
  std::memcpy(&pid, bytes.data(), sizeof pid);
  return pid;
}

std::expected<void, std::string> acknowledge(const std::filesystem::path& request, bool completed) {
  // Zero can mark an incomplete shutdown because no ordinary process has id 0.
  const auto pid = completed ? static_cast<std::uint32_t>(::getpid()) : 0U;
  const auto bytes = reply_bytes(pid);
  if (!secret_vault::filesystem::write_private_new(reply_path(request), bytes))
    return std::unexpected(std::string(texts::kCleanup));
  return {};
}

}  // namespace caldermoss::maintenance::installer_shutdown

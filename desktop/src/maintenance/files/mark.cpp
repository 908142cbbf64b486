#include "maintenance/files/mark.hpp"

#include <cstddef>
#include <span>

#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "result/try.hpp"
#include "secret_vault/filesystem.hpp"

namespace caldermoss::maintenance {

std::expected<void, std::string> mark(const std::filesystem::path& directory,
                                      std::string_view name) {
  const std::filesystem::path marker = directory / name;
  CALDERMOSS_TRY(present, files::regular(marker));
  if (present)
    return {};
  constexpr std::byte kOne[] = {std::byte{'1'}};
  namespace vault_fs = secret_vault::filesystem;
  if (!vault_fs::write_private_new(marker, std::span<const std::byte>(kOne)) ||
      !vault_fs::sync_directory(directory))
    return std::unexpected(std::string(texts::kCleanup));
  return {};
}

}  // namespace caldermoss::maintenance

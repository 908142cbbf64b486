/*
 * Looks for a regular, singly linked marker and creates one only when the name is free; a link or
 * directory there ends in an error.
 */
#include "maintenance/files/mark.hpp"

#include "maintenance/files/files.hpp"
#include "result/try.hpp"

namespace caldermoss::maintenance {

std::expected<void, std::string> mark(const std::filesystem::path& directory,
                                      std::string_view name) {
  const std::filesystem::path marker = directory / name;
  CALDERMOSS_TRY(present, files::regular(marker));
  if (present)
    return {};
  return files::write_new(marker, "1");
}

}  // namespace caldermoss::maintenance

#include "test_support/held_data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "data_folder/data_folder.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::test_support {

std::string_view to_string(TakenAway how) {
  return how == TakenAway::moved_aside ? "moved aside" : "another folder at its path";
}

void hold_and_take_away(const std::filesystem::path& data, const std::filesystem::path& aside,
                        TakenAway how,
                        const std::function<void(const std::filesystem::path&, bool)>& fill,
                        const std::function<void()>& while_in_place) {
  fill(data, false);
  data_folder::hold(data,
                    unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (while_in_place)
    while_in_place();
  std::filesystem::rename(data, aside);
  if (how == TakenAway::another_at_its_path)
    fill(data, true);
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    auto& entry = out[it->path().lexically_relative(dir).string()];
    entry = std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      entry += ":" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

}  // namespace caldermoss::test_support

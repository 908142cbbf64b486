#pragma once

// One copy of the application per data folder. The copy that runs on a folder holds a write lock
// on the first byte of `.instance` inside it for as long as it lives; the kernel lets it go when
// the process ends, however that end comes. The lock belongs to the open file, not to the process
// (an open-file-description lock), so asking whether it is held from another descriptor of the
// same process sees it, and asking never takes it: a copy that starts meanwhile is not refused.
// The same file names, for a later start, where its holder listens (see single_instance).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/error.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::platform::detail {

using unique_fd::UniqueFd;

inline constexpr std::string_view kInstanceClaimName = ".instance";

// The claim's file in `data_dir`, opened for reading and writing, made (0600) when absent. It must
// be a regular file of this user; a link there is not followed.
std::expected<UniqueFd, Error> open_instance_claim(const std::filesystem::path& data_dir);

// Takes the claim on `fd` without waiting: false while another open file holds it.
std::expected<bool, Error> take_instance_claim(int fd);

// Whether a copy holds the claim of `data_dir` (this process's own claim counts). A folder or a
// file that is not there holds none; one that is not this user's, or that cannot be asked, is an
// error.
std::expected<bool, Error> instance_claim_held(const std::filesystem::path& data_dir);

// What the holder wrote in the file, at most `limit` bytes; empty while it has written nothing.
std::expected<std::string, Error> read_instance_claim(int fd, std::size_t limit);
// Replaces the file's text, on the holder's own descriptor: the lock stays where it is.
std::expected<void, Error> write_instance_claim(int fd, std::string_view text);

}  // namespace caldermoss::platform::detail

#pragma once

// A data folder this process holds, taken from under it as a copy meets it: moved aside with
// nothing at its path, or moved aside with another folder put there (a restore, a swap).

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace caldermoss::test_support {

enum class TakenAway { moved_aside, another_at_its_path };
inline constexpr TakenAway kTakenAway[] = {TakenAway::moved_aside, TakenAway::another_at_its_path};
std::string_view to_string(TakenAway how);

// Makes `data` by `fill(data, false)`, holds it as this process's data folder (held again for a
// later case: one data folder path per process), runs `while_in_place` (what a row opens before),
// moves it to `aside` and, as `how` says, makes another folder at its path by `fill(data, true)`.
void hold_and_take_away(const std::filesystem::path& data, const std::filesystem::path& aside,
                        TakenAway how,
                        const std::function<void(const std::filesystem::path&, bool)>& fill,
                        const std::function<void()>& while_in_place = {});

// Every entry below `dir` by its relative path: its mode and, for a file, its bytes. Empty where
// nothing is at `dir`: what a row compares to see that nothing was made or changed there.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir);

}  // namespace caldermoss::test_support

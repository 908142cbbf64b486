#pragma once

// The fake daemon's state directory, shared by the fake program and the tests that drive it:
//
//   daemon.json    {"ID","OSType","host","running","registry":{ref: image config}}
//   state.json     {"containers":[..],"networks":[..],"images":[..],"scriptUses":{..}}
//   script.json    an array of scripted answers (see fake_docker.hpp)
//   calls.jsonl    one line per call: {"program","args","env","cwd"}
//   state.lock     serialises every change of the JSON files
//   running/<pid>  a call still running, with its process's start time (see process_start)
//
// Containers, networks and images are kept in the shape `docker inspect` prints them, so that a
// `--format` template reads them directly.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::fake_docker {

inline constexpr const char* kStateVariable = "CALDERMOSS_FAKE_DOCKER_STATE";

// The JSON file, or `fallback` when it does not exist. Throws on unreadable JSON.
nlohmann::json read_json(const std::filesystem::path& path, nlohmann::json fallback);
// Written to a temporary name and renamed over the file.
void write_json(const std::filesystem::path& path, const nlohmann::json& value);

// Runs `change` on state.json under the state lock and writes back what it leaves.
void update_state(const std::filesystem::path& state_dir,
                  const std::function<void(nlohmann::json&)>& change);
// state.json as it is now, read under the lock.
nlohmann::json read_state(const std::filesystem::path& state_dir);

// A fresh full id: 64 lower-case hexadecimal digits.
std::string new_id();

// The start time of process `pid` (field 22 of /proc/<pid>/stat), which tells it from a later
// process given the same id; empty when there is no such process.
std::string process_start(int pid);

}  // namespace caldermoss::fake_docker

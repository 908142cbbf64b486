#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "framework/framework.hpp"

namespace caldermoss::platform::testing {

// A context with a small front end ("/index.html", "/assets/app.js", "/brand/mark.svg") and an
// access list granting `granted` own commands and the five framework operations to window main.
Context make_context(std::vector<std::string> granted = {"get_project", "ping"});

// A window configuration with only its label set.
inline WindowConfig window(std::string label) {
  WindowConfig w;
  w.label = std::move(label);
  return w;
}

// Leaves a socket file at `path` with nobody listening on it, as a crashed run does.
void make_stale_socket(const std::filesystem::path& path);

// A stream connection to the socket at `path` whose reads give up after `timeout`; -1 when
// nothing listens there.
int connect_to(const std::filesystem::path& path,
               std::chrono::seconds timeout = std::chrono::seconds(10));

inline constexpr std::string_view kIndexHtml = "<!doctype html><title>Caldermoss</title>";

}  // namespace caldermoss::platform::testing

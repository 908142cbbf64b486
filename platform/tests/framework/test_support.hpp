#pragma once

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

inline constexpr std::string_view kIndexHtml = "<!doctype html><title>Caldermoss</title>";

}  // namespace caldermoss::platform::testing

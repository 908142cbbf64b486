#pragma once

// A small runtime bundle manifest that passes every rule, for tests to change one value at a time.

#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::runtime_manifest_fixture {

// The application version that the sample's compatibility range serves.
inline constexpr std::string_view kAppVersion = "1.5.0";

// The eight components, one file and one entry point each (the first also has a link), the
// running build's target, serving [1.4.0, 2.0.0), signed with an empty value under `key_id`.
json::Value sample_manifest(std::string_view key_id = "caldermoss-runtime-dev-v1");

// Values are built in C++ (signed integers): read the sample through its text, as a file would be.

// The component of the sample with this id (it must exist).
json::Value& component(json::Value& manifest, std::string_view id);

}  // namespace caldermoss::runtime_manifest_fixture

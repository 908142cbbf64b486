#pragma once

// A manifest whose components carry the launch entry points, and an installed version tree that
// holds every launch file of its receipt, for tests of activation and launch material.

#include <filesystem>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/contracts/manifest.hpp"

namespace caldermoss::runtime_tree_fixture {

// The sample manifest with the Python, Node, Chromium, Git and GitHub entry points named, as a
// document to change before reading.
json::Value launch_manifest_document(std::string_view bundle_version = "1.4.2");
runtime::contracts::RuntimeBundleManifest launch_manifest(
    std::string_view bundle_version = "1.4.2");
runtime::contracts::RuntimeBundleManifest read_manifest(const json::Value& document);

// Creates every file and directory the receipt names (cache roots excepted) and the two fixed
// launch files under `version`.
void make_version_tree(const std::filesystem::path& version,
                       const runtime::activation_receipt::RuntimeActivationReceipt& receipt);

}  // namespace caldermoss::runtime_tree_fixture

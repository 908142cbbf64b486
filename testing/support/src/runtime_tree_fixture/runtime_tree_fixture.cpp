/*
 * Turns the sample manifest into one with launch entry points, reads it into a typed record, and
 * separately lays out a version tree from a receipt. The document step stands apart from the
 * reading step so that a test can edit the JSON between them. The tree takes its paths from the
 * receipt, not from the manifest.
 */
#include "runtime_tree_fixture/runtime_tree_fixture.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "runtime_manifest_fixture/runtime_manifest_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime_tree_fixture {

namespace fs = std::filesystem;
using runtime_manifest_fixture::component;

json::Value launch_manifest_document(std::string_view bundle_version) {
  json::Value v = runtime_manifest_fixture::sample_manifest();
  v["bundleVersion"] = bundle_version;
  component(v, "artifact-python")["entrypoints"][0]["id"] = "python";
  component(v, "slides-node")["entrypoints"][0]["id"] = "node";
  component(v, "artifact-renderer-chromium")["entrypoints"][0]["id"] = "artifact-renderer-chromium";
  // Refers to the array itself, so it stays valid when push_back moves the elements. Git takes
  // over the existing first entry; gh becomes the second.
  auto& source_control = component(v, "source-control")["entrypoints"];
  source_control[0]["id"] = "git";
  source_control.push_back(
      {{"id", "gh"}, {"kind", "executable"}, {"path", "components/source-control/bin/gh"}});
  return v;
}

runtime::contracts::RuntimeBundleManifest read_manifest(const json::Value& document) {
  // Goes through text so that the numbers are typed by the parser, as for a manifest file, and not
  // by the C++ literals that built them.
  auto parsed = runtime::contracts::parse_manifest_document(document.dump());
  if (!parsed)
    throw std::runtime_error("the fixture manifest does not parse");
  auto manifest = runtime::contracts::read_manifest_record(*parsed);
  if (!manifest)
    throw std::runtime_error("the fixture manifest does not read: " + manifest.error().message);
  return std::move(*manifest);
}

runtime::contracts::RuntimeBundleManifest launch_manifest(std::string_view bundle_version) {
  return read_manifest(launch_manifest_document(bundle_version));
}

void make_version_tree(const fs::path& version,
                       const runtime::activation_receipt::RuntimeActivationReceipt& receipt) {
  namespace ar = runtime::activation_receipt;
  // `relative` must not be absolute: joining an absolute path drops `version`, and the file would
  // land outside the tree.
  const auto file = [&](std::string_view relative) {
    const fs::path p = version / fs::path(relative);
    fs::create_directories(p.parent_path());
    test_support::write_file(p, "x");
  };
  fs::create_directories(version);
  const auto& l = receipt.launch;
  for (const auto* path :
       {&l.python_entrypoint, &l.node_entrypoint, &l.chromium_entrypoint, &l.font_config_path})
    file(*path);
  if (l.git_entrypoint)
    file(*l.git_entrypoint);
  if (l.gh_entrypoint)
    file(*l.gh_entrypoint);
  // These entries name directories, so they get no file. One that a launch file above already
  // created, such as its bin directory, is left as it is.
  for (const auto* list : {&l.path_entries, &l.library_paths}) {
    for (const auto& dir : *list)
      fs::create_directories(version / dir);
  }
  file(ar::kTaskToolCatalogPath);
  file(ar::kPythonBootstrapPath);
}

}  // namespace caldermoss::runtime_tree_fixture

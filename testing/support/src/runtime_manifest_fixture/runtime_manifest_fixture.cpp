/*
 * Builds a complete manifest document in memory from fixed values, with one generated entry per
 * component id. Ids, paths and names within a component all derive from that id, so they agree
 * with each other. Callers get a document of their own, look a component up by id and change it in
 * place through the returned reference.
 */
#include "runtime_manifest_fixture/runtime_manifest_fixture.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace caldermoss::runtime_manifest_fixture {

namespace {

// The order here is the order of the document's "components" array.
constexpr std::string_view kComponents[] = {
    "artifact-python",       "data-science",   "slides-node",
    "research-node",         "motion-node",    "artifact-renderer-chromium",
    "native-artifact-media", "source-control",
};

// Fills the 64 characters of a SHA-256 in hex with one digit, so 'b' gives sixty-four b's. `c`
// must be a hex digit; no content is hashed.
std::string digest_of(char c) {
  return std::string(64, c);
}

json::Value component_of(std::string_view id) {
  const std::string name(id);
  const std::string root = "components/" + name;
  json::Value files = json::Value::array();
  files.push_back({{"kind", "regular"},
                   {"path", root + "/bin/" + name},
                   {"sha256", digest_of('a')},
                   {"bytes", 12},
                   {"executable", true}});
  // Starts as an explicit empty array: seven of the components add no check, and a default value
  // would leave null in the document instead of [].
  json::Value checks = json::Value::array();
  if (id == "artifact-python") {
    // The target is relative to the link's own directory: components/artifact-python/bin/python3
    // leads to the file artifact-python beside it.
    files.push_back({{"kind", "symlink"},
                     {"path", root + "/bin/python3"},
                     {"sha256", digest_of('0')},
                     {"bytes", 0},
                     {"executable", false},
                     {"target", name}});
    checks.push_back({{"id", "version"},
                      {"kind", "command"},
                      {"entrypointId", "main"},
                      {"workingDirectory", "."},
                      {"args", json::Value::array({"--version"})},
                      {"expectedOutput", "ok"}});
  }
  // array() matters around the lists: nlohmann reads a bare braced list whose elements are all
  // pairs starting with a string as an object, which is what the {"id", name} pairs rely on.
  return {{"id", name},
          {"displayName", "Component " + name},
          {"root", root},
          {"requiresComponents", json::Value::array()},
          {"entrypoints",
           json::Value::array(
               {{{"id", "main"}, {"kind", "executable"}, {"path", root + "/bin/" + name}}})},
          {"files", std::move(files)},
          {"licenseIds", json::Value::array({"MIT"})},
          {"functionalChecks", std::move(checks)}};
}

}  // namespace

json::Value sample_manifest(std::string_view key_id) {
  json::Value components = json::Value::array();
  for (auto id : kComponents)
    components.push_back(component_of(id));
  return {
      {"kind", "caldermoss_runtime_bundle_manifest"},
      {"schemaVersion", 1},
      {"bundleVersion", "1.4.2"},
      {"appCompatibility", {{"minimum", "1.4.0"}, {"maximumExclusive", "2.0.0"}}},
      {"target", {{"os", "linux"}, {"arch", "x64"}}},
      {"runtime", {{"pythonVersion", "3.12.4"}, {"nodeVersion", "22.3.0"}}},
      {"build", {{"id", "build-20260101"}, {"sourceDateEpoch", 1767225600u}}},
      {"archive",
       {{"fileName", "runtime.tar.gz"},
        {"sha256", digest_of('b')},
        {"compressedBytes", 1000},
        {"installedBytes", 4000}}},
      {"sbom", {{"path", "sbom.spdx.json"}, {"sha256", digest_of('c')}}},
      {"licenses", {{"path", "LICENSES.txt"}, {"sha256", digest_of('d')}}},
      {"components", std::move(components)},
      {"environment",
       {{"pathEntries", json::Value::array({"components/artifact-python/bin"})},
        {"libraryPaths", json::Value::array()},
        {"fontConfigPath", "components/native-artifact-media/fonts.conf"},
        {"cacheRoots", json::Value::array({"cache"})}}},
      {"signature", {{"algorithm", "ed25519"}, {"keyId", key_id}, {"value", ""}}},
  };
}

// The reference points into `manifest`, so edits change that document, and it stays usable only
// while the "components" array is neither resized nor replaced. An unknown id throws instead of
// adding an entry.
json::Value& component(json::Value& manifest, std::string_view id) {
  for (auto& c : manifest["components"]) {
    if (c["id"] == id)
      return c;
  }
  throw std::out_of_range("no such component in the sample manifest");
}

}  // namespace caldermoss::runtime_manifest_fixture

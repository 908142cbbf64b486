#pragma once

// A local update host for `app`: a signed discovery record that announces a release, its signed
// catalog and the release's three files, the runtime being the build's development runtime
// signed again for the release's version.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bundle_writer.hpp"
#include "https_fixture/https_fixture.hpp"
#include "signed_sample.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"

namespace caldermoss::app_harness {

class UpdateHost {
 public:
  UpdateHost() {
    namespace fs = std::filesystem;
    const fs::path bundle = CALDERMOSS_EMBEDDED_BUNDLE;
    auto doc = json::Value::parse(test_support::read_file(bundle / "runtime.manifest.json"));
    doc["appCompatibility"]["minimum"] = "1.0.0";
    doc["appCompatibility"]["maximumExclusive"] = "2.0.0";
    // A runtime of its own, so that staging it is not mistaken for the one installed.
    doc["bundleVersion"] = "1.4.0";
    doc["build"]["id"] = "dev-release-140";
    runtime_document_ = runtime::manifest::testing::signed_document(std::move(doc));
    runtime_manifest_ = runtime_document_.dump(2) + "\n";
    runtime_archive_ = test_support::read_file(
        bundle / runtime_document_["archive"]["fileName"].get<std::string>());
    install_app(std::string(90000, 'n'));
  }

  // The release's bundle holds `app` as its bin/app; takes effect with the next publish.
  void install_app(const std::string& app) {
    namespace tb = runtime::test_bundle;
    updater_ =
        tb::tar_bytes({tb::directory("Caldermoss.app/"), tb::directory("Caldermoss.app/bin/"),
                       tb::file("Caldermoss.app/bin/app", app, 0755)},
                      tb::Compression::gzip);
  }

  test_support::HttpsFixture& https() { return host_; }
  std::string base() const { return host_.base_url(); }
  const std::string& updater() const { return updater_; }

  // Announces the release in catalog `generation`; returns its id (the catalog's digest).
  // `hold`: the path of one release file whose answer is held back that long.
  std::string publish(std::uint64_t generation, const std::string& hold = {},
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    namespace uf = update_fixture;
    const std::string base_url = base();
    json::Value record = uf::release_record(base_url);
    record["generation"] = generation;
    json::Value& target = record["targets"]["linux-x86_64"];
    const auto set = [](json::Value& artifact, const std::string& bytes) {
      artifact["sha256"] = uf::sha256(bytes);
      artifact["size"] = bytes.size();
    };
    set(target["updater"], updater_);
    target["updater"]["signature"] = uf::minisign_signature(updater_, uf::kReleaseVersion);
    json::Value& rt = target["runtime"];
    rt["version"] = runtime_document_["bundleVersion"];
    rt["buildId"] = runtime_document_["build"]["id"];
    rt["installedBytes"] = runtime_document_["archive"]["installedBytes"];
    set(rt["manifest"], runtime_manifest_);
    set(rt["archive"], runtime_archive_);
    const std::string catalog = uf::catalog_file(record);
    const auto reference = uf::catalog_reference(base_url, catalog, generation);

    json::Value discovery = uf::discovery_record(base_url, issued_at_);
    discovery["generation"] = generation;
    json::Value& announced = discovery["targets"]["linux-x86_64"]["updaterCatalog"];
    announced["generation"] = generation;
    announced["url"] = reference.url;
    announced["sha256"] = reference.sha256;
    host_.reply("GET", "/updates/stable/discovery.json", 200, uf::discovery_file(discovery));
    host_.reply("GET", path(reference.url), 200, catalog);

    const auto serve = [&](const json::Value& artifact, const std::string& bytes) {
      const std::string at = path(artifact["url"].get<std::string>());
      host_.reply("GET", at, 200, bytes, {}, at == hold ? delay : std::chrono::milliseconds(0));
      return at;
    };
    updater_path_ = serve(target["updater"], updater_);
    manifest_path_ = serve(rt["manifest"], runtime_manifest_);
    archive_path_ = serve(rt["archive"], runtime_archive_);
    return reference.sha256;
  }
  // The paths of the release's files, as served by the last publish.
  const std::string& updater_path() const { return updater_path_; }
  const std::string& manifest_path() const { return manifest_path_; }
  const std::string& archive_path() const { return archive_path_; }

  // How many requests for `target` the host has seen.
  std::size_t requested(const std::string& target) const {
    std::size_t count = 0;
    for (const auto& r : host_.requests())
      count += r.target == target ? 1u : 0u;
    return count;
  }

 private:
  std::string path(const std::string& url) const { return url.substr(base().size()); }

  test_support::HttpsFixture host_;
  // One issue time, so that publishing the same generation again serves the same record.
  std::uint64_t issued_at_ = static_cast<std::uint64_t>(std::time(nullptr)) - 60;
  json::Value runtime_document_;
  std::string runtime_manifest_;
  std::string runtime_archive_;
  std::string updater_;
  std::string updater_path_;
  std::string manifest_path_;
  std::string archive_path_;
};

}  // namespace caldermoss::app_harness

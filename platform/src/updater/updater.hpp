#pragma once

// The framework's updater on this platform. It is built with the updater public key, the
// running target's name and one endpoint, but never fetches anything: an update is restored
// from a release document the caller already verified. The archive's minisign signature is
// checked with that key before anything is installed, and installing unpacks the archive's
// bundle beside the installation and swaps the two directories.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace caldermoss::platform::updater {

enum class ErrorKind {
  key_invalid,        // the public key text does not decode
  signature_invalid,  // the signature does not decode, verify or name the version
  document_invalid,   // the release document or the endpoint
  install_failed,     // unpacking or swapping; the installation may be partly replaced
};

struct Error {
  ErrorKind kind = ErrorKind::install_failed;
  std::string detail;  // for diagnostics, never shown to a user
};

// The installation this process runs from: the directory above the `bin/` holding `app`. Dev
// and ci builds take CALDERMOSS_TEST_INSTALLATION_ROOT in its place, so tests install into a copy.
std::filesystem::path installation_root();
inline constexpr std::string_view kInstallationRootVariable = "CALDERMOSS_TEST_INSTALLATION_ROOT";

struct Settings {
  std::string public_key;  // base64 of a minisign public key file
  std::string target;      // such as "linux-x86_64"
  std::string endpoint;    // https URL of the release feed
  std::string current_version;
  std::filesystem::path installation_root;
};

class Update {
 public:
  const std::string& version() const { return version_; }
  const std::string& current_version() const { return current_version_; }
  const std::string& target() const { return target_; }
  const std::string& download_url() const { return download_url_; }
  const std::string& signature() const { return signature_; }

  // The minisign signature of `bytes`, by the updater key, naming this update's version.
  std::expected<void, Error> verify(std::span<const std::byte> bytes) const;
  // verify, then unpacks the archive's one "<name>.app" folder beside the installation and
  // swaps it in; the previous installation is removed once the swap is done.
  std::expected<void, Error> install(std::span<const std::byte> bytes) const;

 private:
  friend class Updater;
  std::string version_;
  std::string current_version_;
  std::string target_;
  std::string download_url_;
  std::string signature_;
  std::string public_key_;
  std::filesystem::path installation_root_;
};

// What a start does before anything else looks at the installation: an install that was killed
// while it unpacked, or right after its swap while it removed the old tree, leaves its temporary
// tree beside the installation. Every such tree of ours (its temporary name, a directory owned by
// this user, beside `installation`) is removed; the installation itself never is. Best effort:
// whatever cannot be removed now is tried again at the next start. Answers the trees removed.
std::size_t remove_unfinished_installs(const std::filesystem::path& installation);

class Updater {
 public:
  // A key that does not decode, or an endpoint that is not https, fails here.
  static std::expected<Updater, Error> build(Settings settings);

  // From {"version", "platforms": {target: {"url", "signature"}}}; none when the version is not
  // newer than the running one.
  std::expected<std::optional<Update>, Error> restore(std::string_view release_document) const;

 private:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}
  Settings settings_;
};

// Starts `program` with `args` and this process's environment once this process has exited: a
// waiter forked now holds until the exit closes the pipe it reads, then becomes the program. So
// the new application never meets this one's single-instance socket, and a runtime use recorded
// as awaiting this process's exit ends before it starts. A fork that fails is install_failed.
std::expected<void, Error> start_after_exit(const std::filesystem::path& program,
                                            const std::vector<std::string>& args);

// Semantic versions: -1, 0 or 1; none when either does not read.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace caldermoss::platform::updater

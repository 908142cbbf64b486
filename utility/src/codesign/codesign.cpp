// The installation checker, run by the utility as a child:
//
//   caldermoss-codesign --display --verbose=4 <executable>
//     names the signer of the installation that holds <executable> (its `bin/`), as key-value
//     lines on standard error, "TeamIdentifier=" among them;
//   caldermoss-codesign --verify --deep --strict [--executable-fd=N] -R <requirement> <bundle>
//     checks that <bundle>'s manifest is signed by the signer of this checker's own installation,
//     for the identifier and team the requirement names, and that every sealed file is intact.
//     With --executable-fd, descriptor N must be the bundle's `bin/app` and is read in its place.
//
// Exit status 0 when the answer is yes, 1 when it is no, 2 for a wrong call.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "process_start/process_start.hpp"
#include "signature/signature.hpp"

namespace {

namespace fs = std::filesystem;
namespace signature = caldermoss::utility::signature;

int refuse(const fs::path& path, std::string_view reason) {
  std::fprintf(stderr, "%s: %.*s\n", path.c_str(), static_cast<int>(reason.size()), reason.data());
  return 1;
}

// The installation whose `bin/` holds `program`.
std::optional<fs::path> installation_of(const fs::path& program) {
  const fs::path bin = program.lexically_normal().parent_path();
  if (bin.filename() != "bin" || bin.parent_path() == bin)
    return std::nullopt;
  return bin.parent_path();
}

int display(const fs::path& program) {
  const auto installation = installation_of(program);
  if (!installation)
    return refuse(program, "code object is not signed at all");
  const auto signer = signature::read_signer(*installation);
  if (!signer)
    return refuse(program, "code object is not signed at all");
  const auto manifest = signature::read_manifest(*installation);
  if (!manifest)
    return refuse(program, manifest.error());
  std::fprintf(stderr,
               "Executable=%s\nIdentifier=%s\nFormat=installation manifest\nAuthority=%s\n"
               "TeamIdentifier=%s\n",
               program.c_str(), manifest->identifier.c_str(), signer->key_id.c_str(),
               signer->team.c_str());
  return 0;
}

struct Requirement {
  std::string identifier;
  std::string team;
};

// Exactly the form the utility writes: =anchor utility and identifier "X" and team "T".
std::optional<Requirement> parse_requirement(std::string_view text) {
  static constexpr std::string_view kHead = "=anchor utility and identifier \"";
  static constexpr std::string_view kMiddle = "\" and team \"";
  if (!text.starts_with(kHead) || !text.ends_with('"'))
    return std::nullopt;
  text.remove_prefix(kHead.size());
  text.remove_suffix(1);
  const std::size_t middle = text.find(kMiddle);
  if (middle == std::string_view::npos)
    return std::nullopt;
  Requirement out{std::string(text.substr(0, middle)),
                  std::string(text.substr(middle + kMiddle.size()))};
  if (out.identifier.empty() || out.team.empty() || out.identifier.find('"') != std::string::npos ||
      out.team.find('"') != std::string::npos)
    return std::nullopt;
  return out;
}

int verify(const fs::path& bundle, const Requirement& required, std::optional<int> executable) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const auto own = ec ? std::nullopt : installation_of(self);
  if (!own)
    return refuse(bundle, "the checker is not installed");
  // The anchor: whoever signed the installation this checker (and the utility) came with.
  const auto anchor = signature::read_signer(*own);
  if (!anchor)
    return refuse(bundle, "the checker's own installation has no signer");
  if (anchor->team != required.team)
    return refuse(bundle, "test-requirement: the team is not the anchor's");
  const auto manifest = signature::read_manifest(bundle);
  if (!manifest)
    return refuse(bundle, manifest.error());
  if (const auto signed_by = signature::check_signature(*manifest, *anchor); !signed_by)
    return refuse(bundle, signed_by.error());
  if (manifest->identifier != required.identifier || manifest->team != required.team)
    return refuse(bundle, "test-requirement: code failed to satisfy the requirement");
  if (const auto files = signature::check_files(bundle, *manifest, executable); !files)
    return refuse(bundle, files.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!caldermoss::process_start::begin())
    return 1;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--display" && args[1] == "--verbose=4")
    return display(args[2]);
  if ((args.size() == 6 || args.size() == 7) && args[0] == "--verify" && args[1] == "--deep" &&
      args[2] == "--strict") {
    std::size_t next = 3;
    std::optional<int> executable;
    if (args.size() == 7) {
      static constexpr std::string_view kFd = "--executable-fd=";
      if (!args[3].starts_with(kFd) || args[3].size() != kFd.size() + 1 || args[3].back() < '3' ||
          args[3].back() > '9')
        return 2;
      executable = args[3].back() - '0';
      next = 4;
    }
    if (args[next] != "-R")
      return 2;
    const auto required = parse_requirement(args[next + 1]);
    if (!required)
      return 2;
    return verify(args[next + 2], *required, executable);
  }
  std::fprintf(stderr,
               "usage: caldermoss-codesign --display --verbose=4 <program> | --verify "
               "--deep --strict [--executable-fd=N] -R <requirement> <bundle>\n");
  return 2;
}

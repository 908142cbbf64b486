// Build-time signer of an installation:
//
//   caldermoss-sign-installation --installation <dir> --key <private.pem> --key-id <id>
//                                --team <team> --identifier <bundle identifier> <file>...
//
// Writes `share/caldermoss/installation-signer.json` and then the signed
// `share/caldermoss/installation.manifest.json` over the given files (paths relative to the
// installation) and the signer file.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "signature/signing/signing.hpp"

namespace {

namespace signing = caldermoss::utility::signature::signing;
namespace manifest_signing = caldermoss::runtime::manifest_signing;

// Returns 2 so that main can end with return usage() on a bad command line; key and signing
// failures return 1 instead, which lets a build script tell the two apart.
int usage() {
  std::fprintf(stderr,
               "usage: caldermoss-sign-installation --installation <dir> --key <pem> "
               "--key-id <id> --team <team> --identifier <id> <file>...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path installation;
  std::filesystem::path key_path;
  std::string key_id;
  std::string team;
  std::string identifier;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // False for the last argument, so a trailing --team matches no option branch, reaches the
    // starts_with("--") test and ends in usage() instead of reading past the arguments.
    const bool has_value = i + 1 < argc;
    // Each option consumes two arguments through ++i, and a repeated option keeps its last value.
    // Files may appear between options and keep their order.
    if (arg == "--installation" && has_value)
      installation = argv[++i];
    else if (arg == "--key" && has_value)
      key_path = argv[++i];
    else if (arg == "--key-id" && has_value)
      key_id = argv[++i];
    else if (arg == "--team" && has_value)
      team = argv[++i];
    else if (arg == "--identifier" && has_value)
      identifier = argv[++i];
    else if (arg.starts_with("--"))
      return usage();
    else
      files.emplace_back(arg);
  }
  // Catches omitted options and ones given as an empty string alike, before the key is read.
  if (installation.empty() || key_path.empty() || key_id.empty() || team.empty() ||
      identifier.empty() || files.empty())
    return usage();
  std::ifstream in(key_path, std::ios::binary);
  // The extra parentheses around the first iterator stop this from parsing as a function
  // declaration. If the file cannot be opened, pem is empty and from_pem receives that.
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = manifest_signing::SigningKey::from_pem(pem);
  if (!key) {
    std::fprintf(stderr, "caldermoss-sign-installation: %s\n", key.error().message.c_str());
    return 1;
  }
  // Dereferencing key is valid only after the check above.
  auto written = signing::sign_installation(installation, files, identifier, team, key_id, *key);
  if (!written) {
    std::fprintf(stderr, "caldermoss-sign-installation: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}

/*
 * Turns the stored token into the two forms in which it is sent: a bearer header for REST calls,
 * and a basic-authentication header handed to a Git child through its environment. Both are
 * assembled in secret buffers and passed on as secret strings.
 */
#include "imports/source/github/secret/source_github_secret.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace caldermoss::imports::source_github_secret {

bool GithubToken::acceptable(std::string_view text) {
  return !text.empty() && text.size() <= kTokenMaxBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; });
}

std::expected<secret::SecretString, SourceFault> GithubToken::rest_header() const {
  secret::SecretBuffer header = secret::SecretBuffer::copy_of("Bearer ");
  header.append(value_.reveal());
  const auto text = header.reveal();
  // The cast keeps bytes from 128 up out of the low range where char is signed, so they pass, as
  // does tab (9).
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 8 || (u >= 10 && u <= 31) || u == 127;
  });
  if (control)
    return std::unexpected(SourceFault(SourceFault::Kind::AuthRequired));
  return secret::SecretString(std::move(header));
}

void GithubToken::apply_git(source_git_process::Command& command,
                            const source_github_identity::GithubLocator& locator) const {
  secret::SecretBuffer credential = secret::SecretBuffer::copy_of("x-access-token:");
  credential.append(value_.reveal());
  constexpr std::string_view kPrefix = "Authorization: Basic ";
  // Base64 takes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a terminating
  // zero. A 40-byte token makes a 55-byte credential: 21 + 4 * 19 + 1 = 98 bytes.
  secret::SecretBuffer header(kPrefix.size() + 4 * ((credential.size() + 2) / 3) + 1);
  std::copy(kPrefix.begin(), kPrefix.end(), reinterpret_cast<char*>(header.bytes().data()));
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(header.bytes().data()) + kPrefix.size(),
                      reinterpret_cast<const unsigned char*>(credential.bytes().data()),
                      static_cast<int>(credential.size()));
  // The returned length leaves out the terminating zero, so this drops it from the header value.
  header.resize(kPrefix.size() + static_cast<std::size_t>(std::max(written, 0)));
  command.env("GIT_CONFIG_COUNT", "1");
  command.env("GIT_CONFIG_KEY_0", "http." + locator.text + ".git.extraHeader");
  command.secret_env("GIT_CONFIG_VALUE_0", secret::SecretString(std::move(header)));
}

}  // namespace caldermoss::imports::source_github_secret

// The connection secrets over a real vault: reading a credential version, replacing it by a
// renewal, resolving a picked program and clearing a scope.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/mcp/credentials/credentials.hpp"
#include "agents/mcp/executable/executable.hpp"
#include "async_runtime/runtime.hpp"
#include "secret_vault/vault.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::mcp_connections::credentials {
namespace {

namespace fs = std::filesystem;
using secret_vault::SecretScope;

constexpr const char* kEndpoint = "https://mcp.example.test/mcp";

// The values are pasted in as they are, without parsing. A test can therefore close the object
// early and add a member after it, as the text for auth:8 does with "extra".
std::string envelope(std::int64_t revision, const std::string& values_json,
                     const std::string& endpoint = kEndpoint) {
  return R"({"endpoint":")" + endpoint + R"(","credentialRevision":)" + std::to_string(revision) +
         R"(,"values":)" + values_json + "}";
}

const std::string kGrant =
    R"({"oauth_issuer":"https://issuer.test","oauth_resource":"https://mcp.test",)"
    R"("oauth_tokens":"{\"access_token\":\"old\"}"})";

// The tests write to the vault directly and then act through McpConnectionSecrets on the same
// vault. This lets them plant entries that are wrongly filed or malformed and see how these are
// treated.
class Secrets : public ::testing::Test {
 protected:
  // The runtime is shut down while the vault, the secrets object and the directory still exist,
  // since members are destroyed only after TearDown.
  void TearDown() override { runtime->shutdown(); }

  void store(const std::string& name, const std::string& text) {
    ASSERT_TRUE(vault.execute([&](secret_vault::Vault& v) {
      return v.save(SecretScope::connection("c1"),
                    secret_vault::SecretInput(name, secret::SecretString::copy_of(text)));
    }));
  }
  // The names come back in the order the vault lists them, and the tests compare that order too.
  std::vector<std::string> names() {
    auto listed =
        vault.execute([](secret_vault::Vault& v) { return v.list(SecretScope::connection("c1")); });
    std::vector<std::string> out;
    for (const auto& s : listed->secrets)
      out.push_back(s.name);
    return out;
  }
  // The first dereference takes the vault's result and the second the entry found in it, so the
  // name must exist. The revealed text is copied into a string before got goes away.
  std::string value(const std::string& name) {
    auto got = vault.execute(
        [&](secret_vault::Vault& v) { return v.get(SecretScope::connection("c1"), name); });
    return std::string((*got)->value.reveal());
  }
  // Issuer and resource equal those in kGrant, so the result counts as the same grant with another
  // token. Tests spoil one part of it to get a refusal.
  Values renewed_token(const std::string& token) {
    Values out;
    out.emplace("oauth_issuer", secret::SecretString::copy_of("https://issuer.test"));
    out.emplace("oauth_resource", secret::SecretString::copy_of("https://mcp.test"));
    out.emplace("oauth_tokens",
                secret::SecretString::copy_of(R"({"access_token":")" + token + R"("})"));
    return out;
  }

  // Declaration order matters here: the secrets object is built from the vault and the runtime,
  // and the vault opens inside the directory. Destruction runs in reverse, so the directory goes
  // last.
  test_support::TempDir dir;
  std::shared_ptr<async_runtime::Runtime> runtime = std::make_shared<async_runtime::Runtime>();
  SecretVault vault = SecretVault::open(dir.path() / "vault");
  std::shared_ptr<McpConnectionSecrets> secrets = McpConnectionSecrets::create(vault, runtime);
};

TEST_F(Secrets, AVersionIsReadOnlyForItsOwnRevisionAndEndpoint) {
  store("auth:6", envelope(6, R"({"token":"six"})"));
  store("auth:7", envelope(7, R"({"token":"seven"})", "https://other.test"));
  store("auth:8", envelope(8, R"({"token":"eight"},"extra":1)"));
  store("auth:9", envelope(10, R"({"token":"ten"})"));
  auto six = secrets->read("c1", kEndpoint, 6);
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(six->at("token").reveal(), "six");
  // Each number fails for its own reason: 5 isn't stored, 7 belongs to another endpoint, 8 has an
  // extra member, and 9 is the name of an entry whose envelope says 10. All four give the same
  // message.
  for (std::int64_t revision : {5, 7, 8, 9}) {
    auto refused = secrets->read("c1", kEndpoint, revision);
    ASSERT_FALSE(refused) << revision;
    EXPECT_EQ(refused.error(), "Connection credentials need to be saved again before testing.");
  }
}

TEST_F(Secrets, ARenewalReplacesTheVersionOnlyWhenItKeepsTheGrant) {
  store("auth:3", envelope(3, kGrant));
  ASSERT_TRUE(
      secrets->replace_renewed("c1", CredentialEnvelope{kEndpoint, 3, renewed_token("new")}));
  EXPECT_EQ(names(), std::vector<std::string>{"auth:3"});
  // The token text is nested JSON, so its quotes appear escaped in the stored envelope.
  EXPECT_NE(value("auth:3").find(R"(\"access_token\":\"new\")"), std::string::npos);

  const std::string before = value("auth:3");
  Values other_issuer = renewed_token("newer");
  other_issuer.insert_or_assign("oauth_issuer", secret::SecretString::copy_of("https://evil.test"));
  Values too_long = renewed_token("newer");
  // Twenty values of 60,000 characters add 1,200,000 to an otherwise acceptable grant, which
  // leaves the size as the reason for refusal.
  for (int i = 0; i < 20; ++i)
    too_long.emplace("pad" + std::to_string(i),
                     secret::SecretString::copy_of(std::string(60000, 'p')));
  std::vector<std::pair<const char*, CredentialEnvelope>> refused;
  refused.emplace_back("other issuer", CredentialEnvelope{kEndpoint, 3, std::move(other_issuer)});
  refused.emplace_back("other endpoint",
                       CredentialEnvelope{"https://other.test", 3, renewed_token("newer")});
  refused.emplace_back("no such revision",
                       CredentialEnvelope{kEndpoint, 4, renewed_token("newer")});
  refused.emplace_back("over the vault's size",
                       CredentialEnvelope{kEndpoint, 3, std::move(too_long)});
  for (const auto& [why, renewal] : refused) {
    auto replaced = secrets->replace_renewed("c1", renewal);
    ASSERT_FALSE(replaced) << why;
    EXPECT_EQ(replaced.error(), "The renewed sign-in could not be saved.") << why;
  }
  // Compared once after the loop, this shows that none of the four refusals changed the stored
  // text, including the one refused for size.
  EXPECT_EQ(value("auth:3"), before);
  // No values at all is treated as invalid input and has its own message, unlike a renewal that is
  // well formed but can't be stored.
  EXPECT_EQ(secrets->replace_renewed("c1", CredentialEnvelope{kEndpoint, 3, Values{}}).error(),
            "Enter valid named connection credentials.");
}

TEST_F(Secrets, ClearingKeepsWhatItIsAskedToKeep) {
  // All four entries hold the same envelope with revision 1, so what is kept or removed depends on
  // the name. Keeping 7 removes auth:5 and auth:6, and keeping nothing removes auth:7 as well.
  // Both leave executable:x, which goes only when the whole connection is cleared.
  for (const char* name : {"auth:5", "auth:6", "auth:7", "executable:x"})
    store(name, envelope(1, "{}"));
  ASSERT_TRUE(secrets->cleanup_credentials("c1", 7));
  EXPECT_EQ(names(), (std::vector<std::string>{"auth:7", "executable:x"}));
  ASSERT_TRUE(secrets->cleanup_credentials("c1", std::nullopt));
  EXPECT_EQ(names(), std::vector<std::string>{"executable:x"});
  ASSERT_TRUE(secrets->cleanup_connection_locked("c1"));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(secrets->cleanup_connection_locked("c1"));  // an empty scope is clean already
}

TEST_F(Secrets, AProgramResolvesOnlyFromItsOwnRecordAndUnchangedFile) {
  const fs::path path = dir.path() / "mcp-server";
  test_support::write_file(path, "server");
  fs::permissions(path, fs::perms::owner_all);
  auto record = executable::capture_executable(path);
  ASSERT_TRUE(record);
  store("executable:" + record->reference, std::string(executable::write_stored(*record).reveal()));
  // The result is compared with the canonical path, because the temporary directory may itself be
  // reached through a symbolic link.
  EXPECT_EQ(secrets->resolve_executable("c1", record->reference), fs::canonical(path).native());

  // Valid in form, but no record is stored under that exact name.
  std::string upper = record->reference;
  // The prefix "mcp-executable-" is 15 characters long, so the loop changes only the digits after
  // it. The cast to unsigned char keeps toupper within the range it accepts.
  for (std::size_t i = 15; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  const std::string other = "mcp-executable-" + std::string(64, 'b');
  executable::StoredExecutable misfiled = *record;
  // The first 78 of the 79 characters are kept and the last b becomes c. The record is thus well
  // formed but names a different reference than the one it is stored under.
  misfiled.reference = other.substr(0, 78) + "c";
  store("executable:" + other, std::string(executable::write_stored(misfiled).reveal()));
  for (const std::string& reference : {upper, other, record->reference.substr(1)}) {
    EXPECT_EQ(secrets->resolve_executable("c1", reference).error(),
              "Choose the connection executable again.")
        << reference;
  }

  // The temporary stream closes at the end of this statement, so the new content is on disk before
  // the next call. The record is still found, hence a different message from the one for an
  // unknown reference.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "changed";
  EXPECT_EQ(secrets->resolve_executable("c1", record->reference).error(),
            "The selected executable changed. Choose it again and review the settings.");
}

TEST_F(Secrets, WithTheGateClosedNothingIsQueued) {
  // The entry is stored while the gate is open, so the read below would find a matching version if
  // the gate alone didn't stop it.
  store("auth:1", envelope(1, kGrant));
  ASSERT_TRUE(vault.native_admission()->close());
  // The count is taken after closing and compared after the three calls. Each call fails with its
  // usual message, and an unchanged count shows that it added no job to the vault.
  const std::uint64_t jobs = vault.active_jobs();
  EXPECT_EQ(secrets->read("c1", kEndpoint, 1).error(),
            "Connection credentials need to be saved again before testing.");
  EXPECT_EQ(
      secrets->replace_renewed("c1", CredentialEnvelope{kEndpoint, 1, renewed_token("x")}).error(),
      "The renewed sign-in could not be saved.");
  EXPECT_EQ(secrets->resolve_executable("c1", "mcp-executable-" + std::string(64, 'a')).error(),
            "Choose the connection executable again.");
  EXPECT_EQ(vault.active_jobs(), jobs);
  EXPECT_EQ(vault.active_operations(), 0u);
  vault.native_admission()->reopen();
}

}  // namespace
}  // namespace caldermoss::mcp_connections::credentials

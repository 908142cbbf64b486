/*
 * Pins down, through tables of inputs and expected answers, how a path is sorted into a
 * sensitivity class and when file text counts as holding only harmless values. The tests share no
 * state, so they can run alone or in any order. Accepted rows stand beside near misses that differ
 * in one detail, such as a scheme, a digit or a line break. Each table loop prints its input on
 * failure, so a broken row points to the rule that moved.
 */
#include "source_sensitive/source_sensitive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sensitive = caldermoss::source_sensitive;
using sensitive::SensitivityClass;

namespace {

// Some rules look at the whole path and others at a single part. `.docker/config.json` is
// sensitive at the root but ordinary below `app/`, while `.ssh` and `.kube` also count deeper
// down. Among overlapping rules, git metadata wins over environment names, and those win over
// generated directories.
TEST(Classify, PathsFallIntoTheirClasses) {
  const std::vector<std::pair<std::string, SensitivityClass>> cases = {
      {".ENV", SensitivityClass::sensitive},
      {"Config/.Env.Local", SensitivityClass::sensitive},
      {".env.example", SensitivityClass::environment_template},
      {"web/.npmrc", SensitivityClass::npm_config},
      {"a/.git/config", SensitivityClass::git_metadata},
      {"a/.GIT/x", SensitivityClass::git_metadata},
      {".docker/config.json", SensitivityClass::sensitive},
      {"app/.docker/config.json", SensitivityClass::ordinary},
      {"keys/server.PEM", SensitivityClass::sensitive},
      {".key", SensitivityClass::sensitive},
      {"a.b", SensitivityClass::ordinary},
      {"src/node_modules/x.js", SensitivityClass::generated},
      {"service-account-prod.json", SensitivityClass::sensitive},
      {"home/.ssh/known_hosts", SensitivityClass::sensitive},
      {"deploy/.Kube/config", SensitivityClass::sensitive},
      {"src/.caldermoss-preview/run.log", SensitivityClass::sensitive},
      {"Credentials.JSON", SensitivityClass::sensitive},
      {"src/__pycache__/m.pyc", SensitivityClass::generated},
      {"README.md", SensitivityClass::ordinary},
      // The first rule decides: a secret inside dependencies stays a secret.
      {"node_modules/pkg/.env", SensitivityClass::sensitive},
      {"node_modules/pkg/.env.example", SensitivityClass::environment_template},
      {".git/node_modules/.env", SensitivityClass::git_metadata},
      // Judged in full lower case: the Kelvin sign folds to "k".
      {"certs/tls.\u212Aey", SensitivityClass::sensitive},
      // A trailing "/" leaves an empty name; the directories alone decide.
      {"node_modules/", SensitivityClass::generated},
      {"src/", SensitivityClass::ordinary},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(sensitive::classify(path), expected) << path;
  // Callers test the numbers themselves.
  EXPECT_EQ(static_cast<int>(SensitivityClass::generated), 4);
  EXPECT_EQ(static_cast<int>(SensitivityClass::git_metadata), 5);
}

TEST(Placeholder, OnlyStandInsCount) {
  // A `${...}` reference needs an identifier inside, which may start with an underscore but not
  // with a digit: `${_x1}` passes and `${1X}` does not. Case is ignored, and the empty value
  // counts as a placeholder.
  for (std::string v :
       {"", "${API_TOKEN}", "<TOKEN>", "YOUR-KEY", "ChangeMe", "your_api_key", "xxx", "${_x1}"}) {
    EXPECT_TRUE(sensitive::placeholder(v)) << v;
  }
  // The `your` form needs a joined suffix: `your_api_key` passes above, but `your` alone, a space
  // as joiner and the `$` in `your_k$y` are refused.
  for (std::string v :
       {"x", "${}", "${1X}", "<>", "your key", "your", "sk-live-123", "<a b>", "${A", "your_k$y"}) {
    EXPECT_FALSE(sensitive::placeholder(v)) << v;
  }
}

TEST(BoundedText, RefusesWhatCannotBeJudgedLineByLine) {
  // The maximum itself is still accepted; one byte more is refused.
  EXPECT_TRUE(sensitive::bounded_text(std::string(sensitive::kBoundedTextMax, 'a')));
  EXPECT_FALSE(sensitive::bounded_text(std::string(sensitive::kBoundedTextMax + 1, 'a')));
  // The explicit length 3 keeps the embedded NUL. Built from the literal alone, the string would
  // end after `a` and test nothing but plain text.
  for (std::string bad : {std::string("a\0b", 3), std::string("\xff"), std::string("x=`id`"),
                          std::string("x=$(id)")}) {
    EXPECT_FALSE(sensitive::bounded_text(bad)) << bad;
  }
  // A dollar sign by itself is no reason to refuse; the rows above fail on `$(` and on backquotes.
  EXPECT_TRUE(sensitive::bounded_text("x=$HOME\n"));
}

TEST(RegistryUrl, OnlyPlainHttpsAddresses) {
  EXPECT_TRUE(sensitive::registry_url("https://npm.example.com/path/"));
  EXPECT_TRUE(sensitive::registry_url("https://npm.example.com:8443"));
  // User information, a query and a fragment are each refused even on an https address, and so is
  // a host without a scheme.
  for (std::string bad : {"http://npm.example.com/", "https://u@npm.example.com/",
                          "https://u:p@npm.example.com/", "https://npm.example.com/?a",
                          "https://npm.example.com/#f", "npm.example.com", "ftp://x/"}) {
    EXPECT_FALSE(sensitive::registry_url(bad)) << bad;
  }
}

TEST(NpmConfig, OnlyHarmlessSettingsAndPlaceholderCredentials) {
  // A token key may stand bare or behind `//host/path/`, but not behind a scheme or an `@scope:`,
  // and its value must be a placeholder once quotes and a carriage return are removed. A scope is
  // accepted for `registry` instead. Nine digits pass for `fetch-retries` and ten do not, although
  // 1234567890 would still fit a signed 32-bit integer. Comments are judged too: one holding a
  // token-like string fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"registry=https://npm.example.com/path\n", true},
      {"registry=http://npm.example.com/path\n", false},
      {"//npm.example.com/path/:_authToken=${NPM_TOKEN}\n", true},
      {"//npm.example.com/path/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123\n", false},
      {"//npm.example.com/:_authToken=\"${NPM_TOKEN}\"\r\n", true},
      {"http://npm.example.com/:_authToken=${NPM_TOKEN}\n", false},
      {"@acme:_authToken=${NPM_TOKEN}\n", false},
      {"_authToken=${NPM_TOKEN}\n", true},
      {"@acme-inc.io:registry=https://npm.acme.example/\n", true},
      {"@ac/me:registry=https://npm.acme.example/\n", false},
      {"foo:registry=https://npm.acme.example/\n", false},
      {"always-auth=true\n", true},
      {"always-auth=TRUE\n", false},
      {"email=me@example.com\n", false},
      {"save-exact\n", false},
      {"fetch-retries=123456789\n", true},
      {"fetch-retries=1234567890\n", false},
      {"node-linker=hoisted\nsave-prefix=~\nsave-prefix=\n", true},
      {"# just a comment\n; another\n\n", true},
      {"# token sk-abcdefghijklmnopqrstuvwxyz0123456789ABCD\n", false},
  };
  for (const auto& [file, expected] : cases)
    EXPECT_EQ(sensitive::npm_is_reference(file), expected) << file;
}

TEST(EnvironmentTemplate, EveryAssignmentMustBeHarmless) {
  // Whole numbers pass but `1.2` does not, and words such as `Development` match in any case.
  // Addresses pass for localhost or `example.invalid` over http, without user or query. A line
  // that is not blank, a comment or an assignment fails the file, while a missing final line break
  // does no harm.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"PORT=3000\nDEBUG=true\n", true},
      {"API_URL=http://localhost:8080/api\n", true},
      {"export NODE_ENV=\"production\"\n", true},
      {"API_KEY=abc123\n", false},
      {"API_KEY=${API_KEY}\n", true},
      {"DATABASE_URL=postgres://localhost/db\n", false},
      {"VERSION=1.2\n", false},
      {"HOST=http://example.invalid/\n", true},
      {"HOST=https://example.com/\n", false},
      {"HOST=http://localhost/?q=1\n", false},
      {"HOST=http://user@localhost/\n", false},
      {"1ABC=3\n", false},
      {"no assignment here\n", false},
      {"# the key lives in the vault\n\nLEVEL=debug", true},
      {"MODE=Development\n", true},
      {"TOKEN=\n", true},
  };
  for (const auto& [file, expected] : cases)
    EXPECT_EQ(sensitive::template_is_reference(file), expected) << file;
}

TEST(LfsPointer, NeedsTheVersionLineAndItsLineBreak) {
  const std::string version = "version https://git-lfs.github.com/spec/v1";
  EXPECT_TRUE(
      sensitive::lfs_pointer(version + "\noid sha256:" + std::string(64, 'a') + "\nsize 12\n"));
  // Neither an oid nor a size follows here, so the version line with its line break is enough. A
  // carriage return without a line feed does not end the line, as the last check shows.
  EXPECT_TRUE(sensitive::lfs_pointer(version + "\r\n"));
  EXPECT_FALSE(sensitive::lfs_pointer(version));
  EXPECT_FALSE(sensitive::lfs_pointer(version + " \n"));
  EXPECT_FALSE(sensitive::lfs_pointer(version + "\r"));
}

TEST(EnvironmentFiles, EligibleDirectoriesAndNames) {
  for (std::string ok : {"", "apps/web", "config"})
    EXPECT_TRUE(sensitive::environment_directory(ok)) << ok;
  // `Dist` shows that case is ignored, and `apps/build/x` that an excluded directory counts at any
  // level. The last path has sixteen harmless one-letter parts, so its depth is what rules it out.
  for (std::string bad : {"Dist", "apps/build/x", "node_modules/pkg", "a/.git", ".venv/lib",
                          "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p"}) {
    EXPECT_FALSE(sensitive::environment_directory(bad)) << bad;
  }
  for (std::string ok : {".env", ".ENV.local", "apps/web/.env.production"})
    EXPECT_TRUE(sensitive::environment_path(ok)) << ok;
  // The name must be `.env` alone or continue with a dot, which is why `.envrc` fails. A good name
  // does not help inside an excluded directory.
  for (std::string bad : {"env", "x.env", "dist/.env", "node_modules/a/.env", ".envrc"})
    EXPECT_FALSE(sensitive::environment_path(bad)) << bad;
}

}  // namespace

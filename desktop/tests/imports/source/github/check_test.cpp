/*
 * Drives the GitHub source check against a fake GitHub and a prepared runtime tree that records
 * the git and gh calls made through it. An inspection gets a token from gh, reads the repository
 * over REST and lists its references with git; the check keeps the result, and later inspections
 * and pins build on it. Many tests compare call counts before and after a step, which is how they
 * tell a kept answer from a fresh read. The REST fixture skips the check and calls the metadata
 * reader directly. The sign-in variables of the whole process are changed, so these tests must not
 * share a process with others running at the same time.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "git_fixture/git_fixture.hpp"
#include "github_fixture/github_fixture.hpp"
#include "imports/source/git/command/source_git_command.hpp"
#include "imports/source/github/check/source_github_check.hpp"
#include "imports/source/github/http/source_github_http.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports {
namespace {

namespace fs = std::filesystem;
using github_fixture::repository_json;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_github_check::GithubSourceCheck;
using source_github_identity::GithubLocator;
using source_github_secret::GithubToken;
using source_import_runtime::NativeImportRuntime;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

const std::string kMain(40, 'a');
// An annotated tag has an id of its own besides the commit it points to. The two differ here, so a
// test can tell which one was captured.
const std::string kTagObject(40, 'b');
const std::string kTagCommit(40, 'c');
const std::string kToken = "gho_0123456789abcdefTOKEN";

InspectionControl control(std::stop_token stop = {}) {
  source_fault::InspectionLimits limits;
  // Tests that bound their running time use the same 10 seconds, so a run that waits out the whole
  // grace fails them.
  limits.stop_grace = 10s;
  return InspectionControl::create(std::move(stop), limits).value();
}

std::string base64(std::string_view text) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Five bytes give 4 * (7 / 3) + 1 = 9.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // The returned count leaves out the NUL, so five bytes end as eight characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// This process's own sign-in variables, restored afterwards.
class SignInEnvironment {
 public:
  // Clears the variables so that the developer's own gh sign-in cannot reach a test. The value is
  // copied before unsetenv, which may invalidate the pointer from getenv.
  SignInEnvironment() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GH_CONFIG_DIR"}) {
      if (const char* v = std::getenv(name))
        saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  ~SignInEnvironment() {
    // Everything is unset first because a variable that was absent at the start has no saved entry
    // and must end up absent again.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GH_CONFIG_DIR"})
      ::unsetenv(name);
    for (const auto& [name, value] : saved_)
      ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Sets up one repository, acme/tools with id 42, default branch main, push allowed and an
// annotated tag v1, plus a stored source that points at it. gh has no answer arranged yet, so each
// test chooses between signed_in() and a failing gh.
class GithubCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical needs an existing path, so it is applied to the temporary directory and not to the
    // children, which are created below.
    home_ = fs::canonical(dir_.path()) / "home";
    scratch_ = fs::canonical(dir_.path()) / "scratch";
    fs::create_directories(home_);
    fs::create_directories(scratch_);
    // This replaces the mode instead of adding to it, leaving 0700 whatever the umask was.
    fs::permissions(scratch_, fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    // The tree carries the fake's CA file. A tree built without one makes the REST read end in
    // DependencyUnavailable, as the bundle test below shows.
    tree_.emplace(fake_.ca_file());
    auto runtime = NativeImportRuntime::capture_paths(tree_->root(), tree_->git(), tree_->gh(),
                                                      {tree_->library()});
    ASSERT_TRUE(runtime) << runtime.error().user_text();
    runtime_ = std::move(*runtime);
    // The reply spells the owner "Acme" while the locator says "acme", which lets a test see that
    // the identity takes its spelling from GitHub.
    fake_.repository("acme", "tools", 200,
                     repository_json("42", "Acme", "tools", "main", false, true));
    // The "^{}" line is how Git lists the commit behind an annotated tag.
    fake_.references("acme", "tools",
                     {{kMain, "refs/heads/main"},
                      {kTagObject, "refs/tags/v1"},
                      {kTagCommit, "refs/tags/v1^{}"}});
    source_.import_ref = "3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
    source_.revision = 3;
    source_.source_revision = 2;
    source_.selection =
        source_types::PendingSelection{source_types::SourceMode::github,
                                       "9a8b7c6d-5e4f-4a3b-9c1d-0e1f2a3b4c5d", 1, "tools", false};
    source_.suggested_github_locator = fake_.locator("acme", "tools");
    auto check = GithubSourceCheck::create(scratch_);
    ASSERT_TRUE(check);
    check_.emplace(std::move(*check));
  }

  // The newline stands for gh's normal output. The headers are later compared with the bare token,
  // so it must have been stripped.
  void signed_in() { tree_->gh_answers(0, kToken + "\n"); }

  std::size_t gh_runs() const { return tree_->gh_calls().size(); }
  // Listings, leaving out the helper each of them starts.
  std::size_t git_runs() const {
    std::size_t n = 0;
    for (const auto& call : tree_->git_calls())
      n += std::find(call.args.begin(), call.args.end(), "ls-remote") != call.args.end();
    return n;
  }

  // Declared first, so it clears the variables before SetUp sets HOME and restores them after the
  // other members are gone.
  SignInEnvironment environment_;
  test_support::TempDir dir_;
  github_fixture::GithubFake fake_;
  std::optional<git_fixture::RuntimeTree> tree_;
  NativeImportRuntime runtime_;
  fs::path home_;
  fs::path scratch_;
  source_types::StoredSource source_;
  // Declared last, so the check is destroyed while its scratch directory, the runtime tree and the
  // fake still exist.
  std::optional<GithubSourceCheck> check_;
};

TEST_F(GithubCheckTest, ASignedInInspectionReturnsTheVersionWithItsReferences) {
  signed_in();
  // No version is asked for, so the repository's default branch is selected.
  auto inspection = check_->inspect(source_, runtime_, std::nullopt, control());
  ASSERT_TRUE(inspection) << inspection.error().user_text();
  EXPECT_EQ(inspection->import_ref, source_.import_ref);
  EXPECT_EQ(inspection->identity.selected_ref, "refs/heads/main");
  EXPECT_EQ(inspection->identity.captured_sha, kMain);
  EXPECT_EQ(inspection->identity.repository.owner, "Acme");
  EXPECT_EQ(inspection->identity.repository.host, fake_.host());
  EXPECT_EQ(inspection->identity.access.push, source_review_input::RepositoryAccess::Push::allowed);
  // Three references were listed but two are offered: both lines of the tag become one option that
  // carries the commit.
  ASSERT_EQ(inspection->identity.ref_options.size(), 2u);
  EXPECT_EQ(inspection->identity.ref_options[1].name, "refs/tags/v1");
  EXPECT_EQ(inspection->identity.ref_options[1].sha, kTagCommit);
  const auto json = inspection->to_json();
  EXPECT_TRUE(json["boundary"].is_null());
  EXPECT_EQ(json["identity"]["kind"], "github");
  EXPECT_TRUE(fake_.rest_requests_asked_for_the_api_version());

  // gh saw only what it needs; the token went to GitHub only as headers.
  const auto gh = tree_->gh_calls();
  ASSERT_EQ(gh.size(), 1u);
  EXPECT_EQ(gh[0].args, (std::vector<std::string>{"auth", "token", "--hostname", fake_.host()}));
  // The whole map is compared, so a variable leaking in from the test's own environment fails this
  // as surely as a missing one.
  EXPECT_EQ(
      gh[0].environment,
      (std::map<std::string, std::string>{
          {"PATH", tree_->git().parent_path().string() + ":" + tree_->gh().parent_path().string()},
          {"GH_HOST", fake_.host()},
          {"GH_PROMPT_DISABLED", "1"},
          {"GIT_TERMINAL_PROMPT", "0"},
          {"LC_ALL", "C"},
          {"HOME", home_.string()},
          {std::string(source_git_command::kLibraryPathVariable), tree_->library().string()},
          {"GIT_CEILING_DIRECTORIES", check_->workspace().path().string()},
          {"PWD", check_->workspace().path().string()}}));
  const auto git = tree_->git_calls();
  // Git itself runs its HTTPS helper through the runtime's Git once more.
  ASSERT_EQ(git.size(), 2u);
  EXPECT_EQ(git[1].args.at(0), "remote-https");
  // The last five arguments are pinned; the options ahead of them may vary.
  const std::vector<std::string> tail(git[0].args.end() - 5, git[0].args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ls-remote", "--heads", "--tags", "--",
                                            fake_.locator("acme", "tools") + ".git"}));
  // Arguments can be seen in process listings, so the token travels in the environment as a Git
  // configuration value instead.
  for (const auto& a : git[0].args)
    EXPECT_EQ(a.find(kToken), std::string::npos);
  EXPECT_EQ(git[0].environment.at("GIT_CONFIG_VALUE_0"),
            "Authorization: Basic " + base64("x-access-token:" + kToken));
  const auto listing = fake_.git_requests();
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing[0].headers.find("Authorization")->second,
            "Basic " + base64("x-access-token:" + kToken));
  // REST takes the bare token as Bearer, while Git's HTTPS side takes it as a Basic password.
  EXPECT_EQ(fake_.rest_requests().at(0).headers.find("Authorization")->second, "Bearer " + kToken);
}

TEST_F(GithubCheckTest, AnotherVersionIsAnsweredFromWhatWasKept) {
  signed_in();
  auto first = check_->inspect(source_, runtime_, std::nullopt, control());
  ASSERT_TRUE(first) << first.error().user_text();
  // Taken after the first inspection, so any growth below belongs to a later one.
  const auto gh = gh_runs(), git = git_runs(), rest = fake_.rest_requests().size();

  auto tag = check_->inspect(source_, runtime_, std::string("v1"), control());
  ASSERT_TRUE(tag) << tag.error().user_text();
  EXPECT_EQ(tag->identity.selected_ref, "refs/tags/v1");
  EXPECT_EQ(tag->identity.captured_sha, kTagCommit);
  // A kept answer still counts as a new inspection and gets its own reference.
  EXPECT_NE(tag->inspection_ref, first->inspection_ref);
  EXPECT_EQ(gh_runs(), gh);
  EXPECT_EQ(git_runs(), git);
  EXPECT_EQ(fake_.rest_requests().size(), rest);

  // Asking again for the version already chosen reads everything again.
  auto again = check_->inspect(source_, runtime_, std::string("refs/tags/v1"), control());
  // The short name "v1" above made refs/tags/v1 the chosen version, so the full name here asks for
  // that same version.
  ASSERT_TRUE(again);
  EXPECT_EQ(gh_runs(), gh + 1);
  EXPECT_EQ(git_runs(), git + 1);
}

TEST_F(GithubCheckTest, WithoutASignInAPublicRepositoryIsReadAnonymously) {
  // A failing gh means no sign-in, and the inspection goes on without a token.
  tree_->gh_answers(1, "");
  auto inspection = check_->inspect(source_, runtime_, std::nullopt, control());
  ASSERT_TRUE(inspection) << inspection.error().user_text();
  // The reply does say that push is allowed, but without a sign-in that is not taken as an answer.
  EXPECT_EQ(inspection->identity.access.push, source_review_input::RepositoryAccess::Push::unknown);
  EXPECT_EQ(fake_.rest_requests().at(0).headers.count("Authorization"), 0u);
  EXPECT_EQ(tree_->git_calls().at(0).environment.count("GIT_CONFIG_VALUE_0"), 0u);

  fake_.repository("acme", "tools", 404, R"({"message":"Not Found"})");
  // Asking again for the version already chosen reads GitHub again.
  auto hidden = check_->inspect(source_, runtime_, std::string("refs/heads/main"), control());
  ASSERT_FALSE(hidden);
  // GitHub gives the same 404 for a private and a missing repository, so without a token the fault
  // asks for a sign-in.
  EXPECT_EQ(hidden.error().kind(), Kind::AuthRequired);
}

TEST_F(GithubCheckTest, AnUnusableTokenOrListingEndsTheInspection) {
  // When gh succeeds but prints a blank token or one with a space, the inspection ends; it does
  // not fall back to anonymous reading as it does when gh fails. The cases share one fixture and
  // run in order, so an arrangement lasts until a later one replaces it.
  struct Case {
    std::function<void()> arrange;
    Kind expected;
  } cases[] = {
      {[&] { tree_->gh_answers(0, "\n"); }, Kind::AuthRequired},
      {[&] { tree_->gh_answers(0, "tok en\n"); }, Kind::AuthRequired},
      {[&] {
         signed_in();
         fake_.https().reply("GET", "/acme/tools.git/info/refs?service=git-upload-pack", 404);
       },
       Kind::GithubUnavailable},
      {[&] {
         signed_in();
         fake_.references("acme", "tools", {{kTagObject, "refs/tags/v1"}});
       },
       Kind::SourceChanged},  // the default branch is not listed
  };
  for (const auto& c : cases) {
    c.arrange();
    auto inspection = check_->inspect(source_, runtime_, std::nullopt, control());
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error().kind(), c.expected);
  }
  // A source whose selection is local is refused before its GitHub locator counts for anything.
  auto local = source_;
  local.selection->mode = source_types::SourceMode::local;
  EXPECT_EQ(check_->inspect(local, runtime_, std::nullopt, control()).error().kind(),
            Kind::SourceChanged);
}

// This process adopts and keeps what the check's runs leave behind, as a slow init would.
class GithubListingTest : public GithubCheckTest {
 protected:
  // Belongs to the derived fixture, so it is in place before SetUp runs and is gone before the
  // check is destroyed.
  test_support::AdoptingOrphans orphans_;
};

// Git ends a refused listing without reaping the helper it started: that helper has ended too and
// waits for its new parent, which does not hold the check.
TEST_F(GithubListingTest, ARefusedListingIsUnavailableAndLeavesNothingRunning) {
  signed_in();
  for (int status : {404, 401}) {
    fake_.https().reply("GET", "/acme/tools.git/info/refs?service=git-upload-pack", status);
    const auto started = std::chrono::steady_clock::now();
    auto inspection = check_->inspect(source_, runtime_, std::nullopt, control());
    ASSERT_FALSE(inspection) << status;
    EXPECT_EQ(inspection.error().kind(), Kind::GithubUnavailable) << status;
    EXPECT_TRUE(check_->process().empty()) << status;
    // It did not wait out the stop grace for the helper.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << status;
  }
  // One listing for each status: a refused listing is not tried again.
  EXPECT_EQ(git_runs(), 2u);
}

TEST_F(GithubCheckTest, APinMatchesTheLatestInspectionOfTheSameRepository) {
  signed_in();
  auto inspection = check_->inspect(source_, runtime_, std::nullopt, control());
  ASSERT_TRUE(inspection);
  // An unknown inspection reference is refused but leaves the kept inspection valid, as the match
  // below shows.
  auto other = check_->pins(source_, "another-inspection", std::nullopt, runtime_, control());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::SourceChanged);
  EXPECT_TRUE(
      check_->matches(source_.import_ref, source_.source_revision, inspection->inspection_ref));

  // The base is given as the short name "main", and selection and base both resolve to the same
  // commit.
  auto pinned =
      check_->pins(source_, inspection->inspection_ref, std::string("main"), runtime_, control());
  ASSERT_TRUE(pinned) << pinned.error().user_text();
  EXPECT_EQ(pinned->selection.commit, kMain);
  EXPECT_EQ(pinned->base->commit, kMain);
  // With GH_CONFIG_DIR and XDG_CONFIG_HOME cleared, gh's directory falls back to the one under
  // HOME.
  EXPECT_EQ(pinned->gh_config_dir, home_ / ".config/gh");
  EXPECT_TRUE(
      check_->matches(source_.import_ref, source_.source_revision, inspection->inspection_ref));

  // Deleted and made again under the same name: another repository.
  fake_.repository("acme", "tools", 200,
                   repository_json("43", "acme", "tools", "main", false, true));
  // The id went from 42 to 43 under an unchanged name. Pinning reads the repository again and
  // compares it with what was inspected, which is how the change is noticed.
  auto recreated =
      check_->pins(source_, inspection->inspection_ref, std::nullopt, runtime_, control());
  ASSERT_FALSE(recreated);
  EXPECT_EQ(recreated.error().kind(), Kind::SourceChanged);
  // Unlike the unknown reference above, a changed repository also discards the kept inspection.
  EXPECT_FALSE(
      check_->matches(source_.import_ref, source_.source_revision, inspection->inspection_ref));
  const auto rest = fake_.rest_requests().size();
  // Another version would be answered from a kept inspection without any request. The one extra
  // REST read proves that nothing was kept.
  ASSERT_TRUE(check_->inspect(source_, runtime_, std::string("v1"), control()));
  EXPECT_EQ(fake_.rest_requests().size(), rest + 1);
}

// The inspection succeeds in both cases; the refusal comes when a base branch is pinned. Signed
// out, the permission is unknown even though the reply grants it, so a sign-in is asked for.
// Signed in with push false, access is denied.
TEST_F(GithubCheckTest, ABaseBranchNeedsPushPermission) {
  struct Case {
    bool signed_in;
    std::optional<bool> push;
    Kind expected;
  } cases[] = {
      {false, true, Kind::AuthRequired},
      {true, false, Kind::GithubAccessDenied},
  };
  for (const auto& c : cases) {
    if (c.signed_in)
      signed_in();
    else
      tree_->gh_answers(1, "");
    fake_.repository("acme", "tools", 200,
                     repository_json("42", "acme", "tools", "main", false, c.push));
    auto inspection = check_->inspect(source_, runtime_, std::string("main"), control());
    ASSERT_TRUE(inspection) << inspection.error().user_text();
    auto pinned =
        check_->pins(source_, inspection->inspection_ref, std::string("main"), runtime_, control());
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().kind(), c.expected);
  }
}

TEST_F(GithubCheckTest, TheSignInRootsMustBeUsable) {
  ::unsetenv("HOME");
  signed_in();
  auto no_home = check_->inspect(source_, runtime_, std::nullopt, control());
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().kind(), Kind::AuthRequired);
  // Without HOME there is no place to look for a sign-in, so gh is not even started.
  EXPECT_EQ(gh_runs(), 0u);
  // A HOME that is relative or contains ".." is a different fault from a missing one: the
  // environment is unusable, and signing in would not help.
  for (const char* home : {"relative/home", "/home/../etc"}) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(check_->inspect(source_, runtime_, std::nullopt, control()).error().kind(),
              Kind::DependencyUnavailable)
        << home;
  }
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("GH_CONFIG_DIR", (home_ / "gh").c_str(), 1);
  ASSERT_TRUE(check_->inspect(source_, runtime_, std::nullopt, control()));
  EXPECT_EQ(tree_->gh_calls().back().environment.at("GH_CONFIG_DIR"), (home_ / "gh").string());
}

// Reads the repository's metadata without the check around it, so token use, retry and time limit
// can be set for each call.
class GithubRestTest : public GithubCheckTest {
 protected:
  std::expected<source_github_http::GithubMetadata, SourceFault> read(
      bool with_token, bool retry, const InspectionControl& c = control(),
      std::chrono::milliseconds limit = source_github_http::kExchangeLimit) {
    const auto locator = *GithubLocator::parse(fake_.locator("acme", "tools"));
    // The token lives in this frame until the read returns. A null pointer in its place means an
    // anonymous read.
    GithubToken token(secret::SecretString::copy_of(kToken));
    return source_github_http::read_identity(runtime_, locator, with_token ? &token : nullptr,
                                             retry, c, limit);
  }
};

// A 403 is a rate limit when the remaining count is "0" and a denial when it is "12". A 404
// depends on whether a token was sent. The redirect points to a name that cannot resolve, so
// reporting SourceChanged shows that it was not followed.
TEST_F(GithubRestTest, StatusesBecomeTheirFaults) {
  struct Case {
    int status;
    std::map<std::string, std::string> headers;
    bool with_token;
    Kind expected;
  } cases[] = {
      {429, {}, true, Kind::GithubRateLimited},
      {403, {{"x-ratelimit-remaining", "0"}}, true, Kind::GithubRateLimited},
      {403, {{"x-ratelimit-remaining", "12"}}, true, Kind::GithubAccessDenied},
      {401, {}, true, Kind::AuthRequired},
      {401, {}, false, Kind::AuthRequired},
      {404, {}, true, Kind::GithubAccessDenied},
      {404, {}, false, Kind::AuthRequired},
      {301, {{"Location", "https://elsewhere.invalid/"}}, false, Kind::SourceChanged},
      {500, {}, false, Kind::GithubUnavailable},
  };
  for (const auto& c : cases) {
    fake_.repository("acme", "tools", c.status, "{}", c.headers);
    // Retry is off, so a 401 with a token comes back as it is and is not followed by an anonymous
    // read.
    auto read_back = read(c.with_token, false);
    ASSERT_FALSE(read_back) << c.status;
    EXPECT_EQ(read_back.error().kind(), c.expected) << c.status;
  }
}

TEST_F(GithubRestTest, ARefusedTokenIsDroppedOnceWhenAllowed) {
  fake_.https().reply("GET", "/repos/acme/tools", 401, "{}");
  // The fake answers the same to both; the anonymous retry is what matters here.
  auto refused = read(true, true);
  ASSERT_FALSE(refused);
  const auto requests = fake_.rest_requests();
  // Exactly two requests: one with the token and one without. A second 401 ends the read.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.count("Authorization"), 1u);
  EXPECT_EQ(requests[1].headers.count("Authorization"), 0u);

  fake_.repository("acme", "tools", 200,
                   repository_json("42", "acme", "tools", "main", false, true));
  auto ok = read(false, true);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->authenticated);
  EXPECT_EQ(ok->identity.push, source_github_identity::PushPermission::unknown);
}

TEST_F(GithubRestTest, RepliesAreCappedAndBundlesMustHoldACertificate) {
  std::string body = repository_json("42", "acme", "tools", "main", false);
  // Padding with spaces keeps the JSON valid while bringing the body to 65537 bytes, one over 64
  // KiB. Dropping one space below lands on the limit, which is accepted.
  body.append(65537 - body.size(), ' ');
  fake_.repository("acme", "tools", 200, body);
  EXPECT_EQ(read(false, false).error().kind(), Kind::LimitExceeded);
  body.pop_back();
  fake_.repository("acme", "tools", 200, body);
  EXPECT_TRUE(read(false, false));

  // Built without a CA file, so its bundle has no certificate to verify a server with.
  git_fixture::RuntimeTree shape_only;
  auto runtime =
      NativeImportRuntime::capture_paths(shape_only.root(), shape_only.git(), shape_only.gh(), {});
  ASSERT_TRUE(runtime);
  const auto before = fake_.https().requests().size();
  auto refused = source_github_http::read_identity(
      *runtime, *GithubLocator::parse(fake_.locator("acme", "tools")), nullptr, false, control());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::DependencyUnavailable);
  // The refusal comes before any connection: the request count has not moved.
  EXPECT_EQ(fake_.https().requests().size(), before);
}

TEST_F(GithubRestTest, AHangingReadEndsOnCancellationOrItsTimeLimit) {
  // The 20 second delay is twice the bound checked below, so an answer that was simply waited for
  // cannot pass as a cancellation.
  fake_.https().reply("GET", "/repos/acme/tools", 200, "{}", {}, 20s);
  std::stop_source stop;
  auto c = control(stop.get_token());
  // Waits until the request has reached the fake, so the stop hits an exchange under way and not a
  // check made before it. Declared after the stop source, the thread is joined before that source
  // goes away.
  std::jthread canceller([&] {
    test_support::eventually([&] { return !fake_.rest_requests().empty(); });
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = read(false, false, c);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A new control is needed because the stop of the earlier one has already been requested. The
  // fake still delays its reply, so the 300 ms limit is what ends this read.
  auto timed_out = read(false, false, control(), 300ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), Kind::GithubTimeout);
}

}  // namespace
}  // namespace caldermoss::imports

/*
 * Checks how GitHub repository addresses, API replies and ref listings become checked values, and
 * which fault kind a refusal carries. A web address is parsed into a locator, the locator is the
 * yardstick for the repository JSON, and a tab-separated listing of ids and ref names becomes a
 * set of references from which one is selected. Most tests are tables of input and expected
 * outcome, run through one loop, so a new case is usually one more row. Refusals come back as
 * error values, and the kind is compared because the kinds are kept distinct.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "github_fixture/github_fixture.hpp"
#include "imports/source/github/identity/source_github_identity.hpp"
#include "imports/source/github/refs/source_github_refs.hpp"

namespace caldermoss::imports {
namespace {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_github_identity::GithubIdentity;
using source_github_identity::GithubLocator;
using source_github_identity::PushPermission;
using source_github_refs::GithubReferences;
using source_review_input::SourceRefOption;
using Kind = SourceFault::Kind;

const std::string kPrefix = "https://github.com/";

// A default stop token can never be asked to stop, so a refusal in the listing tests comes from
// the listing and not from cancellation. value() throws if the control itself cannot be made.
InspectionControl control() {
  return InspectionControl::create(std::stop_token{}, {}).value();
}

TEST(GithubLocator, AcceptsExactlyTheLowerCaseOwnerAndRepository) {
  // The two rows of 100 and 101 characters fix the limit for the owner and for the repository
  // separately. The others differ from an accepted address in one respect: upper case, a trailing
  // slash, a query, a percent escape, a wrong number of path parts, a dot name, another scheme or
  // host, or a name shaped like a GitHub token.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {kPrefix + "acme/tools", true},
      {kPrefix + "acme/tools.git", true},
      {kPrefix + std::string(100, 'o') + "/" + std::string(100, 'r'), true},
      {kPrefix + std::string(101, 'o') + "/tools", false},
      {kPrefix + "acme/" + std::string(101, 'r'), false},
      {kPrefix + "Acme/tools", false},
      {kPrefix + "acme/tools/", false},
      {kPrefix + "acme/tools?x=1", false},
      {kPrefix + "acme/to%6fls", false},
      {kPrefix + "acme", false},
      {kPrefix + "acme/.git", false},
      {kPrefix + "acme/..", false},
      {kPrefix + "acme/a/b", false},
      {"http://github.com/acme/tools", false},
      {"https://gitlab.com/acme/tools", false},
      {kPrefix + "acme/ghp_abcdefghijklmnopqrstuvwxyz", false},
  };
  for (const auto& c : cases) {
    auto locator = GithubLocator::parse(c.text);
    EXPECT_EQ(locator.has_value(), c.accepted) << c.text;
    // The kind is the same for every refused row, so a caller cannot tell from it which rule an
    // address broke.
    if (!locator) {
      EXPECT_EQ(locator.error().kind(), Kind::EvidenceIncomplete) << c.text;
    }
  }
  auto tools = GithubLocator::parse(kPrefix + "acme/tools.git");
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->owner, "acme");
  // The suffix stays part of the repository name: "tools.git" is not shortened to "tools".
  EXPECT_EQ(tools->repository, "tools.git");
  EXPECT_TRUE(tools->valid());
  // The fields are open to change after parsing, so valid() has to notice that they no longer
  // belong together. Here "other" is a well-formed owner and the locator is still refused.
  auto tampered = *tools;
  tampered.owner = "other";
  EXPECT_FALSE(tampered.valid());
}

// With the fake in place its own address parses, and the github.com address that the other tests
// accept is refused. The host is therefore a setting read when parsing, not a constant, and
// exactly one host holds at a time.
TEST(GithubLocator, FollowsTheConfiguredWebHost) {
  github_fixture::GithubFake fake;
  auto locator = GithubLocator::parse(fake.locator("acme", "tools"));
  ASSERT_TRUE(locator) << fake.locator("acme", "tools");
  EXPECT_EQ(locator->repository, "tools");
  EXPECT_FALSE(GithubLocator::parse(kPrefix + "acme/tools"));
}

TEST(GithubIdentity, TheReplyMustNameTheAskedRepository) {
  const auto locator = *GithubLocator::parse(kPrefix + "acme/tools");
  using github_fixture::repository_json;
  // An empty `refused` means the reply is accepted. Rows that leave out `push` expect unknown,
  // which covers a null or empty permissions object as well as a reply fetched without a token.
  // The same private repository is denied without authentication and accepted with it. A
  // well-formed reply with the wrong owner, name, id 0 or branch "main..x" is an access denial,
  // while a missing, repeated or wrongly typed field, or text after the object, is incomplete
  // evidence.
  struct Case {
    std::string body;
    bool authenticated;
    std::optional<Kind> refused;
    PushPermission push = PushPermission::unknown;
  } cases[] = {
      {repository_json("42", "Acme", "tools", "main", false), false, std::nullopt},
      {repository_json("42", "acme", "Tools", "main", false, true), true, std::nullopt,
       PushPermission::yes},
      {repository_json("42", "acme", "tools", "main", false, false), true, std::nullopt,
       PushPermission::no},
      // Without a token GitHub's permissions say nothing about this user.
      {repository_json("42", "acme", "tools", "main", false, true), false, std::nullopt},
      {R"({"id":42,"name":"tools","owner":{"login":"acme"},"private":false,"default_branch":"main","permissions":null})",
       true, std::nullopt},
      {R"({"id":42,"name":"tools","owner":{"login":"acme"},"private":false,"default_branch":"main","permissions":{}})",
       true, std::nullopt},
      {repository_json("42", "acme", "tools", "main", true), false, Kind::GithubAccessDenied},
      {repository_json("42", "acme", "tools", "main", true), true, std::nullopt},
      {repository_json("42", "other", "tools", "main", false), false, Kind::GithubAccessDenied},
      {repository_json("42", "acme", "tools2", "main", false), false, Kind::GithubAccessDenied},
      {repository_json("0", "acme", "tools", "main", false), false, Kind::GithubAccessDenied},
      {repository_json("42", "acme", "tools", "main..x", false), false, Kind::GithubAccessDenied},
      {R"({"id":42,"name":"tools","owner":{"login":"acme"},"private":false})", false,
       Kind::EvidenceIncomplete},
      {R"({"id":42,"id":43,"name":"tools","owner":{"login":"acme"},"private":false,"default_branch":"main"})",
       false, Kind::EvidenceIncomplete},
      {repository_json("42", "acme", "tools", "main", false) + " x", false,
       Kind::EvidenceIncomplete},
      {R"({"id":"42","name":"tools","owner":{"login":"acme"},"private":false,"default_branch":"main"})",
       false, Kind::EvidenceIncomplete},
  };
  for (const auto& c : cases) {
    auto identity = GithubIdentity::from_api(c.body, locator, c.authenticated);
    if (c.refused) {
      ASSERT_FALSE(identity) << c.body;
      EXPECT_EQ(identity.error().kind(), *c.refused) << c.body;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // an identity that holds a value.
      ASSERT_TRUE(identity) << c.body << ": " << identity.error().user_text();
      EXPECT_EQ(identity->repository_id, "42");
      EXPECT_EQ(identity->push, c.push) << c.body;
    }
  }
  // Owner and name are compared without regard to case, but the identity keeps the reply's
  // spelling: asked for "acme", it reports "Acme".
  auto spelled = GithubIdentity::from_api(repository_json("42", "Acme", "tools", "main", false),
                                          locator, false);
  ASSERT_TRUE(spelled);
  EXPECT_EQ(spelled->owner, "Acme");
  EXPECT_EQ(spelled->public_identity().host, "github.com");

  // Exactly 65536 bytes are read; one more is refused unread.
  std::string padded = repository_json("42", "acme", "tools", "main", false);
  // JSON allows trailing spaces, so padding changes the length and nothing else. The row with " x"
  // above shows that other trailing text is refused.
  padded.append(65536 - padded.size(), ' ');
  EXPECT_TRUE(GithubIdentity::from_api(padded, locator, false));
  padded.push_back(' ');
  EXPECT_EQ(GithubIdentity::from_api(padded, locator, false).error().kind(), Kind::LimitExceeded);
}

// Owner case, default branch and push permission may all differ between two readings of one
// repository. A different id makes it another repository even though the names still match, as
// after a repository was deleted and made anew.
TEST(GithubIdentity, TheSameRepositoryIsItsIdOwnerAndName) {
  GithubIdentity a{"42", "Acme", "tools", "main", false, PushPermission::yes};
  auto b = a;
  b.owner = "acme";
  b.default_branch = "trunk";
  b.push = PushPermission::no;
  EXPECT_TRUE(a.same_repository(b));
  b.repository_id = "43";
  EXPECT_FALSE(a.same_repository(b));
}

// Forty hexadecimal digits, the length of a SHA-1 object id. Distinct letters show which line of a
// listing a result came from.
const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(40, 'c');

// Three lines give two refs, because the line ending in "^{}" is no ref of its own: it gives the
// commit that the annotated tag before it points to. So v1 keeps kB as its object and gets kC as
// its commit.
TEST(GithubReferences, ListingsAreReadStrictly) {
  auto listing = GithubReferences::parse(
      kA + "\trefs/heads/main\n" + kB + "\trefs/tags/v1\n" + kC + "\trefs/tags/v1^{}\n", control());
  ASSERT_TRUE(listing) << listing.error().user_text();
  EXPECT_EQ(listing->refs.size(), 2u);
  EXPECT_EQ(listing->refs.at("refs/tags/v1").object, kB);
  EXPECT_EQ(listing->refs.at("refs/tags/v1").commit, kC);

  // In order: a peeled line without its tag, a space for the tab, 39 digits, ids of 40 and 64
  // digits mixed, two names outside branches and tags, a repeated ref, and a carriage return. The
  // last row lacks its final newline, which reads as a listing cut short and so has a kind of its
  // own.
  struct Case {
    std::string listing;
    Kind expected;
  } cases[] = {
      {kC + "\trefs/tags/v1^{}\n", Kind::EvidenceIncomplete},
      {kA + " refs/heads/main\n", Kind::EvidenceIncomplete},
      {kA.substr(1) + "\trefs/heads/main\n", Kind::EvidenceIncomplete},
      {kA + "\trefs/heads/main\n" + std::string(64, 'b') + "\trefs/heads/x\n",
       Kind::EvidenceIncomplete},
      {kA + "\tHEAD\n", Kind::EvidenceIncomplete},
      {kA + "\trefs/pull/1/head\n", Kind::EvidenceIncomplete},
      {kA + "\trefs/heads/main\n" + kA + "\trefs/heads/main\n", Kind::EvidenceIncomplete},
      {kA + "\trefs/heads/main\r\n", Kind::EvidenceIncomplete},
      {kA + "\trefs/heads/main", Kind::LimitExceeded},
  };
  for (const auto& c : cases) {
    auto refused = GithubReferences::parse(c.listing, control());
    ASSERT_FALSE(refused) << c.listing;
    EXPECT_EQ(refused.error().kind(), c.expected) << c.listing;
  }
  // An empty listing is a valid one with no refs. The refusal comes later, when the default branch
  // is looked up and not found.
  auto empty = GithubReferences::parse("", control());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->valid());
  EXPECT_EQ(empty->select(std::nullopt, "main").error().kind(), Kind::SourceChanged);
}

TEST(GithubReferences, SelectionTakesNamesShortNamesAndCommitIds) {
  auto refs = *GithubReferences::parse(kA + "\trefs/heads/main\n" + kB + "\trefs/heads/release\n" +
                                           kC + "\trefs/tags/release\n" + kC + "\trefs/tags/v2\n",
                                       control());
  // An absent request falls back to the default branch "main". Forty digits are taken as a commit
  // id even though no ref lists it, and the id then serves as the name. Sixty-four digits do not
  // fit this listing of 40-digit ids, so they are not found.
  struct Case {
    std::optional<std::string> requested;
    std::optional<std::string> name;  // nothing: SourceChanged
  } cases[] = {
      {std::nullopt, "refs/heads/main"},
      {"main", "refs/heads/main"},
      {"v2", "refs/tags/v2"},
      {"release", std::nullopt},  // a branch and a tag share the name
      {"refs/tags/release", "refs/tags/release"},
      {std::string(40, 'd'), std::string(40, 'd')},
      {std::string(64, 'd'), std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto selection = refs.select(c.requested, "main");
    if (c.name) {
      ASSERT_TRUE(selection) << c.requested.value_or("(default)");
      EXPECT_EQ(selection->name, *c.name);
    } else {
      ASSERT_FALSE(selection) << c.requested.value_or("(default)");
      EXPECT_EQ(selection.error().kind(), Kind::SourceChanged);
    }
  }
  // A name that no ref could have is told apart from a well-formed name that is not listed, which
  // gives SourceChanged above.
  EXPECT_EQ(refs.select("a..b", "main").error().kind(), Kind::EvidenceIncomplete);
  auto by_id = refs.select(std::string(40, 'd'), "main");
  EXPECT_EQ(source_github_refs::option(by_id->name, by_id->commit).kind,
            SourceRefOption::Kind::commit);
  // branch() looks among branches alone, so "release" gives the branch's kB although select()
  // refuses the same short name for the tag beside it.
  EXPECT_EQ(refs.branch("release")->second, kB);
  EXPECT_EQ(refs.branch("nope").error().kind(), Kind::SourceChanged);
}

TEST(GithubReferences, OptionsKeepTwoHundredWithTheSelectionAndTheDefaultBranch) {
  std::string listing;
  // Makes 300 branches, b100 to b399. Three digits throughout keep name order equal to number
  // order.
  for (int i = 100; i < 400; ++i)
    listing += kA + "\trefs/heads/b" + std::to_string(i) + "\n";
  auto refs = *GithubReferences::parse(listing, control());
  // By name, the first 200 would end at b299. The selected b399 lies beyond that and must take a
  // place inside the 200, not be added as number 201, and the list must still be sorted.
  auto last = *refs.select("b399", "b250");
  auto [options, truncated] = refs.options(last, "b250");
  EXPECT_EQ(options.size(), 200u);
  EXPECT_TRUE(truncated);
  EXPECT_TRUE(std::is_sorted(options.begin(), options.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  const auto has = [&](const std::string& name) {
    return std::any_of(options.begin(), options.end(),
                       [&](const auto& o) { return o.name == name; });
  };
  EXPECT_TRUE(has("refs/heads/b399"));
  EXPECT_TRUE(has("refs/heads/b250"));

  // The selection and the default branch are the same ref here, and it must be offered once.
  auto few = *GithubReferences::parse(kA + "\trefs/heads/main\n", control());
  auto [all, cut] = few.options(*few.select(std::nullopt, "main"), "main");
  EXPECT_FALSE(cut);
  EXPECT_EQ(all,
            (std::vector<SourceRefOption>{{SourceRefOption::Kind::branch, "refs/heads/main", kA}}));
}

}  // namespace
}  // namespace caldermoss::imports

#include "imports/source/files/links/source_links.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace links = caldermoss::imports::source_links;
namespace source_fault = caldermoss::source_fault;
using Kind = source_fault::SourceFault::Kind;

namespace {

source_fault::InspectionControl control(std::uint64_t depth = 64) {
  source_fault::InspectionLimits limits;
  limits.max_depth = depth;
  return source_fault::InspectionControl::create(std::stop_token{}, limits).value();
}

// The source every case below is checked in, plus its links.
const std::set<std::string> kFiles = {
    "a/other.txt", "b/file.txt", "b/deep/x.txt", ".env", "node_modules/x", "dir", "docs/readme.md",
};

std::optional<Kind> check(const std::map<std::string, std::string>& source_links,
                          std::uint64_t depth = 64) {
  std::set<std::string> entries = kFiles;
  for (const auto& [path, target] : source_links)
    entries.insert(path);
  auto checked = links::validate(entries, source_links, control(depth));
  if (checked)
    return std::nullopt;
  return checked.error().kind();
}

TEST(SourceLinks, ResolveInsideTheSourceOrAreRefused) {
  struct Case {
    std::string link;
    std::string target;
    std::optional<Kind> expected;
  };
  const std::vector<Case> cases = {
      {"a/link", "../b/file.txt", std::nullopt},
      {"a/link", "../b/deep", std::nullopt},
      {"a/link", "./", std::nullopt},
      {"a/link", ".", std::nullopt},
      {"a/link", "..//b/./file.txt", std::nullopt},
      {"a/link", "../../x", Kind::UnsafePath},
      {"link", ".", Kind::UnsafePath},
      {"a/link", "/etc/passwd", Kind::UnsafePath},
      {"a/link", "c:x", Kind::UnsafePath},
      {"a/link", "", Kind::UnsafePath},
      {"a/link", "../.env", Kind::UnsafePath},
      {"a/link", "../node_modules/x", Kind::UnsafePath},
      {"a/link", "../.git/config", Kind::UnsafePath},
      {"a/link", "../dir/file.txt", Kind::UnsafePath},
      {"a/link", "../b/missing.txt", Kind::UnsafePath},
      {"a/link", "../nowhere/x", Kind::UnsafePath},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check({{c.link, c.target}}), c.expected) << c.link << " -> " << c.target;
}

TEST(SourceLinks, FollowTheSourcesOwnLinksWithinTheHopLimit) {
  // A chain through a link to a directory.
  EXPECT_EQ(check({{"x/to_b", "../b"}, {"x/file", "to_b/deep/x.txt"}}), std::nullopt);
  // A link into a sensitive file through another link is refused too.
  EXPECT_EQ(check({{"l1", "l2"}, {"l2", ".env"}}), Kind::UnsafePath);
  // Two links naming each other end after the hop limit.
  EXPECT_EQ(check({{"p", "q"}, {"q", "p"}}), Kind::UnsafePath);
  // Three hops fit in a limit of three, not in two.
  const std::map<std::string, std::string> chain = {
      {"c1", "c2"}, {"c2", "c3"}, {"c3", "c4"}, {"c4", "b/file.txt"}};
  EXPECT_EQ(check(chain, 3), std::nullopt);
  EXPECT_EQ(check(chain, 2), Kind::UnsafePath);
}

TEST(SourceLinks, MisuseAndLimits) {
  EXPECT_TRUE(links::validate({}, {}, control()));
  // A link that is not an entry of the source was never seen by the walk.
  auto unknown = links::validate({"b/file.txt"}, {{"ghost", "b/file.txt"}}, control());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Kind::EvidenceIncomplete);
  // A resolution deeper than the depth limit.
  EXPECT_EQ(check({{"b/link", "deep/x.txt"}}, 1), Kind::LimitExceeded);

  std::stop_source flag;
  auto cancelled_control =
      source_fault::InspectionControl::create(flag.get_token(), source_fault::InspectionLimits{})
          .value();
  flag.request_stop();
  auto cancelled = links::validate({"l", "b/file.txt"}, {{"l", "b/file.txt"}}, cancelled_control);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), Kind::Cancelled);

  EXPECT_EQ(links::parts("a//b/../c").value(), (std::vector<std::string>{"a", "", "b", "..", "c"}));
  EXPECT_TRUE(links::parts(std::string(4096, 'a')));
  EXPECT_FALSE(links::parts(std::string(4097, 'a')));
}

}  // namespace

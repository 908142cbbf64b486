#include "imports/source/copy/git/metadata.hpp"

#include <nlohmann/json.hpp>

#include "reader_fixture.hpp"

namespace caldermoss::imports::reader_fixture {
namespace {

using source_copy_git::metadata;
using source_git_config::ConfigEntry;

constexpr std::string_view kOrdinaryCloneOnly =
    "Use an ordinary complete clone, or select the repository on GitHub.";

class MetadataTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
  }

  std::expected<source_copy_git::CopyGitMetadata, SourceFault> vet(
      const InspectionControl& c = control()) {
    auto opened = open(c);
    if (!opened)
      return std::unexpected(opened.error());
    return metadata(**opened, c);
  }
};

TEST_F(MetadataTest, AFreshCloneListsItsKeysWithOnlyTheVettedValues) {
  append(git_dir() / "config",
         "[remote \"origin\"]\n\turl = https://user:hunter2@example.invalid/r.git\n");
  auto record = vet();
  ASSERT_TRUE(record) << record.error().user_text();
  std::map<std::string, std::string> values;
  for (const auto& e : record->config)
    values[e.name] = e.value;
  EXPECT_EQ(values.at("core.repositoryformatversion"), "0");
  EXPECT_EQ(values.at("core.bare"), "false");
  EXPECT_EQ(values.at("core.filemode"), "");
  EXPECT_EQ(values.at("remote.origin.url"), "");
  EXPECT_TRUE(record->worktree_config.empty());
  EXPECT_TRUE(reader().filter_drivers().empty());

  const auto json = record->to_json();
  std::vector<std::string> names;
  for (const auto& [name, value] : json.items()) {
    names.push_back(name);
    if (value.is_boolean()) {
      EXPECT_FALSE(value.get<bool>()) << name;
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"alternateObjects", "commonDirectoryGranted", "config",
                                      "grafts", "linkedWorktree", "promisorObjects", "replacements",
                                      "shallow", "unsupportedLayout", "worktreeConfig"}));
  EXPECT_EQ(json["config"][0], json::Value::array({"core.repositoryformatversion", "0"}));
}

TEST_F(MetadataTest, ConfigurationThatMakesMoreThanAnOrdinaryCloneIsRefused) {
  struct Case {
    std::string config;
    bool accepted;
  } cases[] = {
      {"[include]\n\tpath = x\n", false},
      {"[includeIf \"gitdir:/x/\"]\n\tpath = y\n", false},
      {"[core]\n\tbare\n", false},
      {"[core]\n\tworktree = /elsewhere\n", false},
      {"[core]\n\tsparseCheckout = true\n", false},
      {"[remote \"origin\"]\n\tpromisor = true\n", false},
      {"[remote \"origin\"]\n\tpartialclonefilter = blob:none\n", false},
      {"[extensions]\n\tpartialClone = origin\n", false},
      {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = SHA256\n", false},
      {"[core]\n\trepositoryformatversion = 2\n", false},
      {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha256\n", true},
      {"[extensions]\n\tworktreeConfig = true\n", true},
  };
  for (const auto& c : cases) {
    const auto original = test_support::read_file(git_dir() / "config");
    append(git_dir() / "config", c.config);
    auto record = vet();
    EXPECT_EQ(record.has_value(), c.accepted) << c.config;
    if (!c.accepted && !record) {
      EXPECT_EQ(record.error().kind(), Kind::UnsupportedGitMetadata) << c.config;
      EXPECT_TRUE(record.error().user_text().starts_with(kOrdinaryCloneOnly)) << c.config;
    }
    test_support::write_file(git_dir() / "config", original);
  }
}

TEST_F(MetadataTest, ASparseWorktreeConfigurationIsRefusedAndAPlainOneRead) {
  append(git_dir() / "config", "[extensions]\n\tworktreeConfig = true\n");
  test_support::write_file(git_dir() / "config.worktree", "[user]\n\tname = Someone\n");
  auto plain = vet();
  ASSERT_TRUE(plain) << plain.error().user_text();
  EXPECT_EQ(plain->worktree_config, (std::vector<ConfigEntry>{{"user.name", ""}}));

  test_support::write_file(git_dir() / "config.worktree", "[core]\n\tsparseCheckout = true\n");
  EXPECT_EQ(vet().error().kind(), Kind::UnsupportedGitMetadata);
}

TEST_F(MetadataTest, LayoutsOtherThanAnOrdinaryCloneAreRefused) {
  const auto objects = git_dir() / "objects";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"shallow", [&] { test_support::write_file(git_dir() / "shallow", ""); }},
      {"alternates",
       [&] {
         fs::create_directories(objects / "info");
         test_support::write_file(objects / "info/alternates", "/elsewhere\n");
       }},
      {"grafts",
       [&] {
         fs::create_directories(git_dir() / "info");
         test_support::write_file(git_dir() / "info/grafts", "");
       }},
      {"empty replace directory", [&] { fs::create_directories(git_dir() / "refs/replace"); }},
      {"packed replacement",
       [&] {
         append(git_dir() / "packed-refs", "# pack-refs with: peeled\n" + std::string(40, 'a') +
                                               " refs/replace/" + std::string(40, 'b') + "\n");
       }},
      {"link under objects", [&] { fs::create_symlink("/etc", objects / "elsewhere"); }},
      {"link as HEAD",
       [&] {
         fs::rename(git_dir() / "HEAD", git_dir() / "HEAD.real");
         fs::create_symlink("HEAD.real", git_dir() / "HEAD");
       }},
      {"promisor pack",
       [&] {
         fs::create_directories(objects / "pack");
         test_support::write_file(objects / "pack/pack-1.promisor", "");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(repo_);
    git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
    c.make();
    auto record = vet();
    ASSERT_FALSE(record) << c.what;
    EXPECT_EQ(record.error().kind(), Kind::UnsupportedGitMetadata) << c.what;
  }
}

TEST_F(MetadataTest, AnObjectsTreeOverTheEntryLimitIsALimitNotABound) {
  InspectionLimits limits;
  limits.max_entries = 3;
  auto record = vet(control(limits));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind(), Kind::LimitExceeded);
}

TEST_F(MetadataTest, FilterDriversAreCollectedOnceFromEveryFilterKey) {
  append(git_dir() / "config",
         "[filter \"lfs\"]\n\tclean = a\n\tsmudge = b\n\tprocess = c\n[filter \"a.b\"]\n"
         "\tsmudge = d\n[filter]\n\tname = e\n");
  auto record = vet();
  ASSERT_TRUE(record) << record.error().user_text();
  EXPECT_EQ(reader().filter_drivers(), (std::set<std::string>{"a.b", "lfs"}));
}

TEST_F(MetadataTest, ChangesToTheWatchedEntriesAfterVettingAreNoticed) {
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"config edited", [&] { append(git_dir() / "config", "[user]\n\tname = x\n"); }},
      {"worktree config created",
       [&] { test_support::write_file(git_dir() / "config.worktree", ""); }},
      {"objects info created", [&] { fs::create_directories(git_dir() / "objects/info"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(repo_);
    git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
    fs::remove_all(git_dir() / "objects/info");
    auto record = vet();
    ASSERT_TRUE(record) << record.error().user_text();
    EXPECT_TRUE(record->revalidate()) << c.what;
    c.change();
    auto again = record->revalidate();
    ASSERT_FALSE(again) << c.what;
    EXPECT_EQ(again.error().kind(), Kind::SourceChanged) << c.what;
  }
  // And a file that was there and is removed.
  test_support::write_file(git_dir() / "config.worktree", "");
  auto record = vet();
  ASSERT_TRUE(record);
  fs::remove(git_dir() / "config.worktree");
  EXPECT_EQ(record->revalidate().error().kind(), Kind::SourceChanged);
}

}  // namespace
}  // namespace caldermoss::imports::reader_fixture

/*
 * Stages blobs straight into a real Git repository's index, commits them, and checks what
 * inspect() reports for the files of HEAD: link targets, sensitive paths, or the fault that ends
 * the inspection. Tests go through stage(), commit() and run() in that order, because run() reads
 * the committed tree and would not see a change that is only staged. The batching tests then count
 * the git calls recorded in tree_.
 */
#include "imports/source/copy/git/blobs/source_copy_git_blobs.hpp"
#include "imports/source/copy/git/facts.hpp"
#include "reader_fixture.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::reader_fixture {
namespace {

using source_copy_git_blobs::inspect;

constexpr std::string_view kLfsPointer =
    "version https://git-lfs.github.com/spec/v1\n"
    "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
    "size 12345\n";

class BlobsTest : public RepositoryTest {
 protected:
  // Stages a blob of `content` at `path` with `mode`, without touching the work tree.
  void stage(const std::string& path, const std::string& content,
             const std::string& mode = "100644") {
    // One scratch file serves every call: hash-object -w has already stored the blob when the next
    // call overwrites it.
    const auto file = base_ / "blob-content";
    test_support::write_file(file, content);
    // Git ends the id with a newline, which would otherwise land in the middle of the --cacheinfo
    // argument.
    const std::string id(text::trim(git({"hash-object", "-w", file.string()})));
    // With mode 120000 the entry is a symbolic link, and the blob's content is its target.
    git({"update-index", "--add", "--cacheinfo", mode + "," + id + "," + path});
  }
  void commit() { git({"commit", "--quiet", "--allow-empty", "-m", "blobs"}); }

  // The outcome of one inspection: links maps each link's path to its target or holds the fault,
  // and inspect() fills sensitive through a reference.
  struct Inspected {
    std::expected<std::map<std::string, std::string>, SourceFault> links;
    std::set<std::string> sensitive;
  };
  Inspected run() {
    auto opened = open();
    EXPECT_TRUE(opened);
    auto& r = **opened;
    // Starts as a fault, so an unresolved HEAD cannot pass for an inspection that found no links.
    Inspected out{std::unexpected(SourceFault(Kind::EvidenceIncomplete)), {}};
    auto head = source_copy_git::commit(r, "HEAD", control());
    if (!head)
      return out;
    auto files = source_copy_git::tree_files(r, *head, control());
    if (!files) {
      out.links = std::unexpected(files.error());
      return out;
    }
    out.links = inspect(r, *files, out.sensitive, control());
    return out;
  }
  // Counts arguments equal to "--batch" over all recorded git calls, so a test that checks an
  // exact number calls run() once before it.
  std::size_t batches() const {
    std::size_t n = 0;
    for (const auto& call : tree_.git_calls())
      n += static_cast<std::size_t>(std::count(call.args.begin(), call.args.end(), "--batch"));
    return n;
  }
  void SetUp() override {
    RepositoryTest::SetUp();
    git_fixture::make_repository(repo_);
  }
};

TEST_F(BlobsTest, AnLfsPointerIsContentTheRepositoryDoesNotHold) {
  stage("big.bin", std::string(kLfsPointer));
  commit();
  EXPECT_EQ(run().links.error().kind(), Kind::LfsUnavailable);

  git({"rm", "--quiet", "--cached", "big.bin"});
  // Without a line ending after the version line it is only text.
  stage("big.bin", "version https://git-lfs.github.com/spec/v1");
  commit();
  EXPECT_TRUE(run().links);
}

TEST_F(BlobsTest, TemplatesAndSettingsAreJudgedByTheirContent) {
  stage(".env.example", "API_KEY=your_api_key\nPORT=8080\n");
  stage("config/.env.sample", "API_KEY=sk-live-0123456789abcdef\n");
  stage(".npmrc", "registry=https://registry.npmjs.org/\n");
  stage("web/.npmrc", ".npmrc", "120000");
  commit();
  auto inspected = run();
  ASSERT_TRUE(inspected.links) << inspected.links.error().user_text();
  EXPECT_EQ(inspected.sensitive, (std::set<std::string>{"config/.env.sample", "web/.npmrc"}));
  // The settings file behind a link is never read: no link target is reported for it.
  EXPECT_TRUE(inspected.links->empty());
}

TEST_F(BlobsTest, EachObjectIsReadOnceForAllItsPaths) {
  stage("one.txt", "same\n");
  stage("two.txt", "same\n");
  // Three paths but two distinct blobs, "same\n" and "one.txt", which fit in one batch.
  stage("three-link", "one.txt", "120000");
  commit();
  auto inspected = run();
  ASSERT_TRUE(inspected.links);
  EXPECT_EQ(*inspected.links, (std::map<std::string, std::string>{{"three-link", "one.txt"}}));
  EXPECT_EQ(batches(), 1u);
}

TEST_F(BlobsTest, ALinkTargetHasAtMost4096Bytes) {
  stage("ok-link", std::string(4096, 'a'), "120000");
  commit();
  auto ok = run();
  ASSERT_TRUE(ok.links) << ok.links.error().user_text();
  EXPECT_EQ(ok.links->at("ok-link").size(), 4096u);

  // ok-link is still committed and passed before, so the one extra byte here is what fails the
  // whole inspection.
  stage("long-link", std::string(4097, 'b'), "120000");
  commit();
  EXPECT_EQ(run().links.error().kind(), Kind::UnsafePath);
}

TEST_F(BlobsTest, SmallFilesAreReadInBatchesOfAtMostFourMebibytes) {
  for (int i = 0; i < 5000; ++i) {
    // The leading number makes every file a distinct object, since equal contents would be read
    // only once. Each has 1000 bytes, so 5000 files make 5,000,000 bytes, more than one batch of
    // 4,194,304 but less than two.
    const std::string content =
        std::to_string(i) + std::string(1000 - std::to_string(i).size(), '.');
    test_support::write_file(repo_ / ("f" + std::to_string(i)), content);
  }
  git({"add", "--all"});
  commit();
  auto inspected = run();
  ASSERT_TRUE(inspected.links) << inspected.links.error().user_text();
  EXPECT_EQ(batches(), 2u);
}

TEST_F(BlobsTest, ALargeTemplateRunsAsABatchOfItsOwn) {
  stage("a.txt", "small\n");
  // 7 + 5,242,880 bytes is over the four-mebibyte limit by itself, so a.txt goes in the other of
  // the two batches.
  stage(".env.example", "PORT=1\n" + std::string(5 << 20, '#'));
  commit();
  auto inspected = run();
  ASSERT_TRUE(inspected.links) << inspected.links.error().user_text();
  EXPECT_EQ(batches(), 2u);
  // Too large to be judged, so it counts as sensitive.
  EXPECT_EQ(inspected.sensitive, std::set<std::string>{".env.example"});
}

TEST_F(BlobsTest, ABlobTheObjectStoreLacksIsAMissingDependency) {
  stage("a.txt", "present\n");
  commit();
  auto opened = open();
  ASSERT_TRUE(opened);
  auto head = source_copy_git::commit(**opened, "HEAD", control());
  ASSERT_TRUE(head);
  auto files = source_copy_git::tree_files(**opened, *head, control());
  ASSERT_TRUE(files);
  // Added to the listing after Git produced it, so the tree itself reads without error and the
  // fault comes from inspect() asking for the object.
  files->emplace("ghost.txt", source_git_records::TreeFile{std::string(40, '1'), 0100644, 5});
  std::set<std::string> sensitive;
  auto links = inspect(**opened, *files, sensitive, control());
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error().kind(), Kind::DependencyUnavailable);
}

}  // namespace
}  // namespace caldermoss::imports::reader_fixture

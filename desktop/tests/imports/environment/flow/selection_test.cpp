// Reading chosen environment files: what a selection holds and shows, what it refuses, and that
// a proof tells a changed file from the one that was read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "fixture.hpp"
#include "imports/environment/selection/environment_selection.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::environment_selection {
namespace {

namespace fs = std::filesystem;
namespace et = environment_types;
using environment_flow_fixture::authority;
using test_support::write_file;

// SetUp builds a private directory and a project directory side by side and makes a policy that
// knows the private one. Tests write files under the project with file(), read them with select(),
// and look up single results with key().
class EnvironmentSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "private");
    fs::create_directories(project() / "config");
    // RefusedFiles relies on this argument: a file below this directory is refused even though its
    // content is fine.
    auto made = SourceSelectionPolicy::create({dir.path() / "private"});
    ASSERT_TRUE(made);
    policy.emplace(std::move(*made));
  }
  // The temporary directory may be reached through a symbolic link, so it is resolved first. Only
  // that part has to exist; "project" is appended as text, which lets SetUp call this before the
  // directory is made.
  fs::path project() const { return fs::canonical(dir.path()) / "project"; }
  // Writing to a name already in use replaces the content, which is how a test changes a file
  // between two selections.
  fs::path file(const std::string& relative, const std::string& text) {
    write_file(project() / relative, text);
    return project() / relative;
  }
  // Each label pairs a path with the text already shown for it. Most tests pass none and get fresh
  // labels.
  std::expected<Selection, EnvironmentFileError> select(
      const std::vector<fs::path>& paths,
      std::vector<std::pair<std::string, std::string>> labels = {}) {
    return select_preserving_labels(authority(), paths, *policy, labels);
  }
  // The file is given by its position in the inspection, since references are not known in
  // advance. The result is nullptr when that file has no such key.
  const et::EnvironmentKey* key(const Selection& s, std::string_view name, std::size_t file) {
    for (const auto& k : s.inspection.keys) {
      // The name alone is not enough: a key found in two files has one entry for each, and both
      // can matter, as in a conflict.
      if (k.key == name && k.file_ref == s.inspection.files.at(file).file_ref)
        return &k;
    }
    return nullptr;
  }

  test_support::TempDir dir;
  std::optional<SourceSelectionPolicy> policy;
};

TEST_F(EnvironmentSelectionTest, InspectionOfChosenFiles) {
  // The lines come in near pairs. A public prefix counts only in upper case and with its
  // underscore, so next_public_url and VITE are credentials. ANGLE has its closing bracket and is
  // a placeholder, while LONE is a bare "<" and counts as a real value.
  const auto env = file(".env",
                        "API_KEY=abc123\nNEXT_PUBLIC_URL=https://x\nVITE_X=1\nPUBLIC_X=2\n"
                        "next_public_url=3\nVITE=4\nEMPTY=\nANGLE=<your key>\nREF='${OTHER}'\n"
                        "CHANGE=changeme\nLONE=<\n");
  auto s = select({env});
  ASSERT_TRUE(s) << static_cast<int>(s.error());
  const auto& inspection = s->inspection;
  EXPECT_EQ(inspection.import_ref, authority().import_ref);
  EXPECT_EQ(inspection.revision, 7u);
  EXPECT_EQ(inspection.source_revision, 4u);
  EXPECT_EQ(inspection.proposal, authority().proposal);
  ASSERT_EQ(inspection.files.size(), 1u);
  // The label is the position counted from one, then the parent directory and the file name.
  // Precedence counts from zero.
  EXPECT_EQ(inspection.files[0].label, "1. project/.env");
  EXPECT_EQ(inspection.files[0].precedence, 0u);
  // The shared reference ties what the page is shown to the file and values held in the selection.
  EXPECT_EQ(inspection.files[0].file_ref, s->files[0].proof.file_ref);
  EXPECT_TRUE(inspection.errors.empty());

  struct Expected {
    const char* key;
    et::Classification classification;
    et::RequirementState state;
  };
  using C = et::Classification;
  using S = et::RequirementState;
  // Rows follow the order of the lines in the file, because the loop compares by index. Keys must
  // therefore be reported in file order.
  const Expected expected[] = {
      {"API_KEY", C::credential, S::found},
      {"NEXT_PUBLIC_URL", C::public_value, S::found},
      {"VITE_X", C::public_value, S::found},
      {"PUBLIC_X", C::public_value, S::found},
      {"next_public_url", C::credential, S::found},
      {"VITE", C::credential, S::found},
      {"EMPTY", C::credential, S::missing},
      {"ANGLE", C::credential, S::placeholder},
      {"REF", C::credential, S::placeholder},
      {"CHANGE", C::credential, S::placeholder},
      {"LONE", C::credential, S::found},
  };
  ASSERT_EQ(inspection.keys.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(inspection.keys[i].key, expected[i].key);
    EXPECT_EQ(inspection.keys[i].classification, expected[i].classification) << expected[i].key;
    EXPECT_EQ(inspection.keys[i].state, expected[i].state) << expected[i].key;
    EXPECT_EQ(inspection.keys[i].comparison, et::Comparison::unavailable);
  }
  // The digest is taken over the files and the snapshot reference exactly as sent.
  const std::string text = "[[{\"fileRef\":\"" + inspection.files[0].file_ref +
                           "\",\"label\":\"1. project/.env\",\"precedence\":0}],\"" +
                           inspection.snapshot_proof_ref + "\"]";
  // The hash covers compact JSON with the fields in this order, so an added space, a reordered
  // field or a changed label gives another digest.
  EXPECT_EQ(inspection.selection_digest, *digest::sha256_hex(text));
  EXPECT_TRUE(inspection.valid());
  // The values stay in the selection.
  EXPECT_EQ(s->files[0].entries[0].value.reveal(), "abc123");
}

TEST_F(EnvironmentSelectionTest, ConflictsOnlyBetweenSoundFiles) {
  const auto a = file(".env", "API_KEY=one\nSAME=x\n");
  const auto b = file("config/.env", "API_KEY=two\nSAME=x\n");
  auto s = select({a, b});
  ASSERT_TRUE(s);
  // Both sides are marked, not just the later file: API_KEY is "one" in the first and "two" in the
  // second. SAME is "x" in both and stays found.
  EXPECT_EQ(key(*s, "API_KEY", 0)->state, et::RequirementState::conflict);
  EXPECT_EQ(key(*s, "API_KEY", 1)->state, et::RequirementState::conflict);
  EXPECT_EQ(key(*s, "SAME", 0)->state, et::RequirementState::found);
  EXPECT_EQ(s->inspection.files[1].label, "2. config/.env");

  // A file with a broken literal cannot be trusted to disagree.
  file("config/.env", "API_KEY=two\nBROKEN=\"open\n");
  // The paths are the same, but the files are read again. API_KEY still reads "two" in the second
  // file, yet the unclosed quote on another line is enough to take that file out of the
  // comparison.
  auto broken = select({a, b});
  ASSERT_TRUE(broken);
  EXPECT_EQ(key(*broken, "API_KEY", 0)->state, et::RequirementState::found);
  EXPECT_EQ(key(*broken, "API_KEY", 1)->state, et::RequirementState::found);
  ASSERT_FALSE(broken->inspection.errors.empty());
  EXPECT_EQ(broken->inspection.errors[0].file_ref, broken->inspection.files[1].file_ref);
}

TEST_F(EnvironmentSelectionTest, CountsAndRepeats) {
  std::vector<fs::path> many;
  for (int i = 0; i < 33; ++i)
    many.push_back(file(".env." + std::to_string(i), "K=v\n"));
  auto too_many = select(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), EnvironmentFileError::too_many_selected);

  // 20 paths naming 16 files: repeats are dropped before counting.
  std::vector<fs::path> twenty(many.begin(), many.begin() + 16);
  // Each path goes into config and back out, so it names one of the first four files in a
  // different spelling. Comparing the paths as plain text would count 20 files and refuse them.
  for (int i = 0; i < 4; ++i)
    twenty.push_back(project() / "config" / ".." / (".env." + std::to_string(i)));
  auto sixteen = select(twenty);
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->inspection.files.size(), 16u);

  // Seventeen distinct files are too many.
  std::vector<fs::path> seventeen(many.begin(), many.begin() + 17);
  EXPECT_EQ(select(seventeen).error(), EnvironmentFileError::too_many_selected);
}

TEST_F(EnvironmentSelectionTest, RefusedFiles) {
  const auto env = file(".env", "K=v\n");
  // A second hard link could change the file behind the reviewed name.
  fs::create_hard_link(env, project() / "linked");
  // The path selected is the original name, not the new link; having a second link at all is what
  // refuses it.
  EXPECT_EQ(select({env}).error(), EnvironmentFileError::unconfirmed);
  fs::remove(project() / "linked");
  // With the extra link gone the same path is accepted, which shows that nothing else about the
  // file was at fault.
  EXPECT_TRUE(select({env}));

  fs::create_symlink(env, project() / ".env.link");
  // The link's target was accepted just above, so the refusal is for the link itself.
  EXPECT_EQ(select({project() / ".env.link"}).error(), EnvironmentFileError::unconfirmed);

  const auto inside = dir.path() / "private" / ".env";
  write_file(inside, "K=v\n");
  EXPECT_EQ(select({inside}).error(), EnvironmentFileError::unconfirmed);

  // A line of "#" is a comment with no keys, so only the size is tested: exactly kMaxFileBytes
  // passes and one byte more does not.
  file(".env.big", std::string(kMaxFileBytes, '#'));
  EXPECT_TRUE(select({project() / ".env.big"}));
  file(".env.big", std::string(kMaxFileBytes + 1, '#'));
  EXPECT_EQ(select({project() / ".env.big"}).error(), EnvironmentFileError::unconfirmed);
}

TEST_F(EnvironmentSelectionTest, ProjectFilesReadThroughTheirDirectory) {
  const auto env = file("config/.env", "K=v\n");
  auto root = SourceDirectory::open_matching(project(), file_access::identities_equal);
  ASSERT_TRUE(root);
  auto config = root->relative_directory("config");
  ASSERT_TRUE(config);
  // The directory is passed as a pointer and must stay alive during the call. Given the project
  // root, the label is the path relative to it, without the number that directly chosen files get.
  auto s = select_files(authority(), {{env, &*config}}, *policy, project(), {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->inspection.files[0].label, "config/.env");

  // Replaced by a link after the directory was opened: the original cannot be checked.
  fs::remove(env);
  // The target holds the same bytes as the removed file, so content cannot explain the refusal.
  write_file(project() / "elsewhere", "K=v\n");
  fs::create_symlink(project() / "elsewhere", env);
  // A link chosen directly gives unconfirmed; here, with a project file read through its
  // directory, the error is originals_unchecked, which has its own answer for the page.
  auto replaced = select_files(authority(), {{env, &*config}}, *policy, project(), {});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), EnvironmentFileError::originals_unchecked);
}

TEST_F(EnvironmentSelectionTest, LabelsKeepWhatTheUserSaw) {
  const auto a = file(".env", "A=1\n");
  const auto b = file("config/.env", "B=1\n");
  // "1. project/.env" is reserved by the label already shown for the other file.
  auto s = select({a, b}, {{b.string(), "1. project/.env"}});
  ASSERT_TRUE(s);
  // As the first path this file would be "1. project/.env", but that text is taken, so it moves on
  // to 2. The other file keeps its shown label even though it lies in config.
  EXPECT_EQ(s->inspection.files[0].label, "2. project/.env");
  EXPECT_EQ(s->inspection.files[1].label, "1. project/.env");
}

TEST_F(EnvironmentSelectionTest, ProofsTellChangedFiles) {
  const auto env = file(".env", "API_KEY=abc123\n");
  auto s = select({env});
  ASSERT_TRUE(s);
  // The copy keeps what was recorded at reading time, for comparison after the file changes.
  const FileProof proof = s->files[0].proof;
  EXPECT_TRUE(verify(proof, *policy));

  auto text = write_proofs({proof});
  ASSERT_TRUE(text);
  auto back = read_proofs(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), proof);
  // This pins the start of the written form, including the field name, which equality after a
  // round trip would not notice.
  EXPECT_TRUE(text->starts_with("[{\"file_ref\":"));

  // Same bytes, another modification time: not the file that was read.
  const auto later = fs::last_write_time(env) + std::chrono::seconds(5);
  fs::last_write_time(env, later);
  auto changed = verify(proof, *policy);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "Environment information could not be confirmed. Review the request and try again.");
}

TEST(EnvironmentPlaceholder, Values) {
  // Case and surrounding space are ignored, including the two-byte no-break space in the last row.
  // An opening "${" is enough by itself, whereas "<" and "[redacted" need their closing bracket.
  const std::pair<const char*, bool> cases[] = {
      {"TODO", true},         {" changeme ", true}, {"Your_Api_Key", true},
      {"<your key>", true},   {"${OTHER}", true},   {"${", true},
      {"$", false},           {"[redacted]", true}, {"[redacte", false},
      {"<", false},           {"", false},          {"abc123", false},
      {"\xc2\xa0null", true},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(placeholder(value), expected) << value;
}

}  // namespace
}  // namespace caldermoss::imports::environment_selection

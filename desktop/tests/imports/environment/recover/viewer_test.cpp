// Showing one value of an import's environment in the native value window, against the
// development agent service, a real vault and a thread standing in for the main one.

#include <gtest/gtest.h>

#include <filesystem>

#include "imports/environment/selection/environment_selection.hpp"
#include "imports/environment/view/value_viewer/environment_value_viewer.hpp"
#include "imports/input/input.hpp"
#include "service_fixture.hpp"

namespace caldermoss::imports::environment_value_viewer {
namespace {

namespace fs = std::filesystem;
using namespace environment_recover_fixture;
using source_selection_policy::SourceSelectionPolicy;

// Answers a value that could not be found although the import's state was confirmed. A state, file
// or key that fails its check answers kEnvironment instead.
constexpr const char* kNotShown =
    "This value could not be shown. Refresh its saved state and try again.";

class Viewer : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The policy is created with this folder, so it has to exist first. The environment file lies
    // beside it, not inside it.
    fs::create_directories(files.path() / "private");
    auto made = SourceSelectionPolicy::create({files.path() / "private"});
    ASSERT_TRUE(made);
    policy.emplace(std::move(*made));
  }
  // The folder is made canonical because a temporary path can run through a symbolic link, and the
  // same file would then have two spellings. The file name is added afterwards, since canonical()
  // fails on a path that does not exist yet.
  fs::path env_file() const { return fs::canonical(files.path()) / ".env"; }
  // Reads the file as an inspection would and holds it for the import; answers its file ref.
  std::string hold(const std::string& text, bool invalid_key = false) {
    test_support::write_file(env_file(), text);
    auto selected =
        environment_selection::select_preserving_labels(authority(), {env_file()}, *policy, {});
    EXPECT_TRUE(selected);
    // The state is overwritten after the file was read and before it is retained. The file itself
    // remains valid, so a later refusal can only come from this mark.
    if (invalid_key)
      selected->inspection.keys.at(0).state = environment_types::RequirementState::invalid;
    // The reference is copied out before the selection is moved into retain(), after which it
    // could no longer be read from there.
    const std::string file_ref = selected->inspection.files.at(0).file_ref;
    // Retaining needs a token obtained for the same authority, so the token is fetched first. A
    // failure of either step is recorded as a test failure, but the reference is still returned.
    auto flag = environment->token(authority());
    EXPECT_TRUE(flag && environment->retain(std::move(*selected), (*flag)->get_token()));
    return file_ref;
  }
  // Shows once, with the agent service answering both confirmations with these authorities.
  std::expected<json::Value, std::string> show_with(const ViewInput& in,
                                                    const EnvironmentAuthority& first,
                                                    const EnvironmentAuthority& second) {
    // show() confirms the authority twice, and the two replies are queued in that order. Passing
    // different authorities plays an import that changes between the confirmations.
    auto http = start({{"environment-native-authority", success(context(first, nullptr))},
                       {"environment-native-authority", success(context(second, nullptr))}});
    const ViewServices services{http,
                                *environment,
                                *secrets,
                                presenter,
                                [this] { return SourceSelectionPolicy(*policy); },
                                runtime,
                                {}};
    return show(in, services);
  }
  static ViewInput from_file(std::string file_ref) {
    return {ref(1), 7, 4, "API_KEY", std::move(file_ref)};
  }

  test_support::TempDir files;
  std::optional<SourceSelectionPolicy> policy;
  // The presenter is built from the loop's id and the window, so both must be declared before it.
  // Its callback posts to the loop, which therefore also has to outlive it.
  caldermoss::testing::MainLoop main_loop;
  // Keeping the values lets a test compare what was displayed after show() has returned.
  std::shared_ptr<platform::HeadlessSecretWindow> window =
      std::make_shared<platform::HeadlessSecretWindow>(
          platform::HeadlessSecretWindowOptions{.keep_values = true, .while_open = {}});
  platform::SecretWindowPresenter presenter{
      [this](std::function<void()> task) { main_loop.post(std::move(task)); }, main_loop.id(),
      window};
};

TEST_F(Viewer, AFileValueIsShownInTheWindowOnTheMainThread) {
  const std::string file_ref = hold("API_KEY=abc123\nOTHER=1\n");
  auto shown = show_with(from_file(file_ref), authority(), authority());
  ASSERT_TRUE(shown) << shown.error();
  // The caller gets only true. The value itself goes to the window and is not part of the answer.
  EXPECT_EQ(*shown, json::Value(true));
  const auto showings = window->showings();
  ASSERT_EQ(showings.size(), 1u);
  EXPECT_EQ(showings[0].layout.message, "API_KEY");
  EXPECT_TRUE(showings[0].value->equals("abc123"));
  // show() is called on the test's thread, so the loop's thread id proves that the presenter
  // handed the work over.
  EXPECT_EQ(showings[0].thread, main_loop.id());

  // Both confirmations asked for exactly the value the page showed.
  const auto asked = posted("environment-native-authority");
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& body : asked) {
    // Both requests carry the kind "view" and the same input, file reference included, so the
    // second confirms the same value as the first and not just the import.
    EXPECT_EQ(body["kind"], "view");
    EXPECT_EQ(body["input"], Json({{"importRef", ref(1)},
                                   {"expectedRevision", 7},
                                   {"sourceRevision", 4},
                                   {"key", "API_KEY"},
                                   {"selectedFileRef", file_ref}}));
  }
}

TEST_F(Viewer, AFileEditedSinceItWasReadIsNotShown) {
  const std::string file_ref = hold("API_KEY=abc123\n");
  // Both texts are 15 bytes long, so comparing sizes alone would miss the edit. The held file
  // reference is still known, which leaves the changed file as the reason for refusing.
  test_support::write_file(env_file(), "API_KEY=zzz999\n");  // same size
  auto shown = show_with(from_file(file_ref), authority(), authority());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), kEnvironment);
  EXPECT_EQ(window->count(), 0u);
}

TEST_F(Viewer, AKeyTheInspectionFoundInvalidIsNotShown) {
  const std::string file_ref = hold("API_KEY=abc123\n", /*invalid_key=*/true);
  auto shown = show_with(from_file(file_ref), authority(), authority());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), kEnvironment);
  // The authority is confirmed and the file is unchanged, so an empty window shows that the state
  // found by the inspection is enough to withhold a value.
  EXPECT_EQ(window->count(), 0u);
}

TEST_F(Viewer, TheImportMustKeepItsStateUntilTheValueIsShown) {
  const std::string file_ref = hold("API_KEY=abc123\n");
  EnvironmentAuthority advanced = authority();
  advanced.environment_revision += 1;
  EnvironmentAuthority next_turn = authority();
  next_turn.request_ref = ref(501);
  next_turn.authority_ref = ref(811);
  // The four replies serve two calls of show(), two for each. The first pair ends with a raised
  // environment revision and is refused. The second ends with another request and authority
  // reference and is accepted.
  auto http = start({{"environment-native-authority", success(context(authority(), nullptr))},
                     {"environment-native-authority", success(context(advanced, nullptr))},
                     {"environment-native-authority", success(context(authority(), nullptr))},
                     {"environment-native-authority", success(context(next_turn, nullptr))}});
  const ViewServices services{http,
                              *environment,
                              *secrets,
                              presenter,
                              [this] { return SourceSelectionPolicy(*policy); },
                              runtime,
                              {}};
  auto refused = show(from_file(file_ref), services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kEnvironment);
  // The first confirmation matched, so this refusal comes from the second one. It has to happen
  // before the window opens, because a displayed value cannot be taken back.
  EXPECT_EQ(window->count(), 0u);
  // A new turn of the same request is the same state.
  auto shown = show(from_file(file_ref), services);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(window->count(), 1u);
}

TEST_F(Viewer, WithoutAFileTheProjectsSavedValueIsShown) {
  ASSERT_TRUE(secrets->save_project_secret(authority().project_id, "SAVED",
                                           secret::SecretString::copy_of("zzz"), {}));
  // Without a file reference the key is looked up among the project's saved secrets, so no file is
  // held for the import in this test.
  auto shown = show_with({ref(1), 7, 4, "SAVED", std::nullopt}, authority(), authority());
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(window->count(), 1u);
  EXPECT_TRUE(window->showings()[0].value->equals("zzz"));

  // The agent service is started again with fresh replies, since the first pair is used up. Both
  // confirmations succeed, which leaves the unknown key as the cause, and the count stays at the
  // one earlier showing.
  auto missing = show_with({ref(1), 7, 4, "NOPE", std::nullopt}, authority(), authority());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNotShown);
  EXPECT_EQ(window->count(), 1u);
}

TEST(ViewInput, ReadAndChecked) {
  // The arguments pass through text because the test builds them with one JSON library and the
  // application reads them with its own type.
  const auto decoded = [](const nlohmann::json& args) {
    return input::decode<ViewInputForm>(platform::Payload::json(json::Value::parse(args.dump())));
  };
  const nlohmann::json good = {{"importRef", ref(1)},
                               {"expectedRevision", 7},
                               {"sourceRevision", 4},
                               {"key", "API_KEY"},
                               {"selectedFileRef", nullptr}};
  ASSERT_TRUE(decoded(good));
  EXPECT_TRUE(decoded(good)->valid());
  // An array is read by position, in the same order as the named members above. The last element
  // becomes the file reference.
  auto as_array = decoded(nlohmann::json::array({ref(1), 7, 4, "API_KEY", ref(2)}));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->selected_file_ref, ref(2));
  nlohmann::json extra = good;
  extra["more"] = 1;
  // An unknown member fails in decoding already, before valid() has a say.
  EXPECT_FALSE(decoded(extra));

  struct Case {
    const char* what;
    const char* member;
    nlohmann::json value;
  };
  // Each case replaces one member of the good input. The large number is 2^53, one more than the
  // highest accepted revision, and zero lies just below the lowest.
  const Case refused[] = {
      {"no revision", "expectedRevision", 0},
      {"past 2^53 - 1", "expectedRevision", 9007199254740992ULL},
      {"source revision 0", "sourceRevision", 0},
      {"a key that is no variable name", "key", "API KEY"},
      {"a file ref that is no UUID", "selectedFileRef", "file-1"},
      {"an import ref that is no UUID", "importRef", "import-1"},
  };
  for (const auto& c : refused) {
    nlohmann::json args = good;
    args[c.member] = c.value;
    auto in = decoded(args);
    // Either step may refuse: some values fail to decode, others decode but are not valid. The
    // test asks only that no bad value passes both.
    EXPECT_FALSE(in && in->valid()) << c.what;
  }
}

}  // namespace
}  // namespace caldermoss::imports::environment_value_viewer

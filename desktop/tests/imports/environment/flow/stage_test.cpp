// Staging a save: which values go to the vault, bound to which state of the import, and which
// saves are refused before anything is sent.

#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "../records/fixture.hpp"
#include "imports/environment/save/stage/environment_stage.hpp"

namespace caldermoss::imports::environment_stage {
namespace {

using namespace environment_fixture;
namespace et = environment_types;
namespace ev = environment_view;

// Each case of the refusal table must end in this one message, so the text never tells which rule
// stopped the save.
constexpr const char* kEnvironment =
    "Environment information could not be confirmed. Review the request and try again.";

// Agrees field by field with view() and save(): import revision 7, source revision 4, environment
// revision 5, request ref(500) at revision 2. Change such a number in all of them together, or a
// case in Refusals may be refused for the mismatch and not for its own change.
EnvironmentAuthority authority() {
  EnvironmentAuthority a;
  a.authority_ref = ref(800);
  a.import_ref = ref(1);
  a.project_id = ref(801);
  a.import_revision = 7;
  a.source_revision = 4;
  a.baseline_sha = hex(40);
  a.proposal = proposal();
  a.configuration_ref = ref(300);
  a.environment_revision = 5;
  a.request_ref = ref(500);
  a.request_revision = 2;
  a.expected_vault_revision = 0;
  a.sidecar_generation = ref(802);
  a.native_generation = ref(803);
  return a;
}

// Takes the request's shared fields from configuration(), so request, configuration and view name
// the same baseline, proposal and snapshot. Every case gets its own copy and may edit it freely.
ev::EnvironmentView view() {
  const auto c = configuration();
  ev::EnvironmentRequest r;
  r.import_ref = c.import_ref;
  r.source_revision = c.source_revision;
  r.baseline_sha = c.baseline_sha;
  r.proposal = c.proposal;
  r.configuration_ref = c.configuration_ref;
  r.environment_revision = c.environment_revision;
  r.request_ref = ref(500);
  r.revision = 2;
  r.snapshot_proof_ref = ref(301);
  r.selection_digest = c.selection_digest;
  // These are the ids that requirement(1, ...) and requirement(2, ...) give themselves in the
  // fixture, 200 + n, listed in the same order as the keys below.
  r.requirement_ids = {ref(201), ref(202)};
  r.keys = {"API_KEY", "DATABASE_URL"};
  ev::EnvironmentView v;
  v.import_ref = ref(1);
  v.revision = 7;
  v.source_revision = 4;
  v.baseline_sha = hex(40);
  v.proposal = proposal();
  v.environment_revision = 5;
  v.state = ev::EnvironmentState::needs_values;
  v.configuration = c;
  v.request = r;
  v.can_review = true;
  return v;
}

// Plays the files still held from the inspection. The file is ref(101), which both fixture
// requirements name as their selected file, and the snapshot is ref(301), as in the request; with
// both matching, nothing has to be typed.
environment_selection::Selection held(const char* api_key = "abc123") {
  environment_selection::Selection s;
  s.authority = authority();
  s.inspection.snapshot_proof_ref = ref(301);
  environment_selection::SelectedFile file;
  file.proof.file_ref = ref(101);
  file.proof.path = "/project/.env";
  file.proof.identity.bytes = 40;
  file.proof.digest = hex(64, 'c');
  file.entries.push_back({"API_KEY", secret::SecretString::copy_of(api_key), 1});
  file.entries.push_back({"DATABASE_URL", secret::SecretString::copy_of("postgres://db"), 2});
  s.files.push_back(std::move(file));
  return s;
}

// Puts each typed pair in both places a save needs it: the key among the keys to replace and the
// value among the native values. Without an argument both stay empty, so every value has to come
// from the held files.
NativeSave save(std::vector<std::pair<std::string, std::string>> typed = {}) {
  NativeSave s;
  s.input.request_ref = ref(500);
  s.input.expected_request_revision = 2;
  s.input.operation_id = ref(700);
  for (auto& [key, value] : typed) {
    s.input.replace_keys.push_back(key);
    s.native_values.push_back({key, secret::SecretString::copy_of(value)});
  }
  return s;
}

// Reveals the secrets into plain pairs so that gtest can compare and print them. The order is
// kept, so the comparisons also fix the order in which values are staged.
std::vector<std::pair<std::string, std::string>> values_of(const Staged& staged) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : staged.stage.values)
    out.emplace_back(v.key, std::string(v.value.reveal()));
  return out;
}

TEST(EnvironmentStage, ValuesFromTheHeldFilesOrTyped) {
  const std::stop_token clear;
  const auto selection = held();
  auto staged = stage(authority(), view(), save(), clear, &selection);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(values_of(*staged), (std::vector<std::pair<std::string, std::string>>{
                                    {"API_KEY", "abc123"}, {"DATABASE_URL", "postgres://db"}}));
  const StageBinding& binding = staged->binding;
  EXPECT_EQ(binding.snapshot_proof_ref, ref(301));
  EXPECT_EQ(binding.keys.size(), 2u);
  EXPECT_EQ(binding.keys[0].selected_file_ref, ref(101));
  EXPECT_EQ(staged->stage.scope, binding.scope());
  EXPECT_EQ(staged->stage.scope.operation_id, ref(700));
  // What the vault keeps reads back as the same binding, with the proof of the one file.
  auto back = read_binding(staged->stage.binding);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, binding);
  auto proofs = environment_selection::read_proofs(staged->stage.private_proof);
  ASSERT_TRUE(proofs);
  // Must stop the test here when the count is wrong, since at(0) below would throw on an empty
  // list.
  ASSERT_EQ(proofs->size(), 1u);
  EXPECT_EQ(proofs->at(0).file_ref, ref(101));
  // No value is in the binding or the proof.
  EXPECT_EQ(staged->stage.binding.find("abc123"), std::string::npos);
  EXPECT_EQ(staged->stage.private_proof.find("abc123"), std::string::npos);

  // Everything typed: no file is needed, and the snapshot reference is a new one.
  auto typed = stage(authority(), view(), save({{"API_KEY", "typed"}, {"DATABASE_URL", "x"}}),
                     clear, nullptr);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(values_of(*typed), (std::vector<std::pair<std::string, std::string>>{
                                   {"API_KEY", "typed"}, {"DATABASE_URL", "x"}}));
  // The request in view() still names ref(301), so this shows that the reference is not simply
  // copied from it when no selection is given.
  EXPECT_NE(typed->binding.snapshot_proof_ref, ref(301));
  // A typed key names no file, which is also why the proof below is an empty list.
  EXPECT_FALSE(typed->binding.keys[0].selected_file_ref);
  EXPECT_EQ(typed->stage.private_proof, "[]");
}

// Each case starts from inputs that the test above shows to be accepted and changes one of the
// three; the authority stays the same throughout.
TEST(EnvironmentStage, Refusals) {
  struct Case {
    const char* what;
    std::function<void(ev::EnvironmentView&, NativeSave&, environment_selection::Selection&)>
        change;
  };
  const Case cases[] = {
      {"a suspended request",
       [](auto& v, auto&, auto&) { v.request->status = ev::RequestStatus::suspended; }},
      {"another request revision",
       [](auto&, auto& s, auto&) { s.input.expected_request_revision = 3; }},
      {"deferring a required key",
       [](auto&, auto& s, auto&) { s.input.defer_requirement_ids = {ref(201)}; }},
      {"deferring what was not asked",
       [](auto& v, auto& s, auto&) {
         // Makes the first requirement optional, so that the configuration does hold one; the id
         // given next, ref(299), belongs to neither of the two requested.
         v.configuration->requirements[0].is_optional = true;
         s.input.defer_requirement_ids = {ref(299)};
       }},
      {"a typed value nothing takes",
       [](auto&, auto& s, auto&) {
         // The key is listed and has its value, so the two lists agree with each other; it is
         // refused because the request asks only for API_KEY and DATABASE_URL.
         s.input.replace_keys = {"OTHER"};
         s.native_values.push_back({"OTHER", secret::SecretString::copy_of("x")});
       }},
      {"a blank typed credential",
       [](auto&, auto& s, auto&) {
         s.input.replace_keys = {"API_KEY"};
         s.native_values.push_back({"API_KEY", secret::SecretString::copy_of("   ")});
       }},
      {"a placeholder in the file",
       [](auto&, auto&, auto& h) {
         // Nothing is typed in this case, so the file's entry is the only source for API_KEY.
         h.files[0].entries[0].value = secret::SecretString::copy_of("changeme");
       }},
      {"the same key in another case in the file",
       [](auto&, auto&, auto& h) {
         // API_KEY itself stays in the file with a good value; the second spelling alone is enough
         // for a refusal.
         h.files[0].entries.push_back({"api_key", secret::SecretString::copy_of("x"), 3});
       }},
      {"a selection of another snapshot",
       [](auto&, auto&, auto& h) { h.inspection.snapshot_proof_ref = ref(399); }},
      {"a file with a reading problem",
       [](auto&, auto&, auto& h) {
         // The problem lies in ref(101), the file that both values come from, although both
         // entries are still there.
         h.inspection.errors.push_back({ref(101), std::nullopt, 4, et::ParseCode::invalid_literal});
       }},
  };
  const std::stop_token clear;
  for (const auto& c : cases) {
    // Built anew for each case, because the change edits them in place and the save is then moved
    // into stage.
    auto v = view();
    auto s = save();
    auto h = held();
    c.change(v, s, h);
    auto staged = stage(authority(), v, std::move(s), clear, &h);
    // Has to come before error(), which must not be called on a result that holds a value.
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error(), kEnvironment) << c.what;
  }
  std::stop_source stopped;
  // Stop is requested before the call and the other inputs are good, so the refusal can only come
  // from the token.
  stopped.request_stop();
  const std::stop_token cancelled = stopped.get_token();
  const auto h = held();
  EXPECT_FALSE(stage(authority(), view(), save(), cancelled, &h));
}

}  // namespace
}  // namespace caldermoss::imports::environment_stage

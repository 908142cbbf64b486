// The start path: what a start asks, what its body carries, and how a stop in flight ends it.

#include <gtest/gtest.h>

#include <future>

#include "previews/environment/environment.hpp"
#include "previews_fixture.hpp"

namespace caldermoss::previews::testing {
namespace {

// The query is part of the path, both in the scripted routes and in the log. A start's preparation
// can thus be told from the plain GET of kPath that a refresh makes.
constexpr const char* kPrepare = "/projects/p/previews/web?prepareStart=true";
constexpr const char* kPath = "/projects/p/previews/web";
// This admission decides whether the saved project values are used at all; the launch admission
// below is asked before values or a phone account are sent.
constexpr const char* kEnvAdmission = "/projects/p/preview-environment-admission";
constexpr const char* kLaunchAdmission = "/projects/p/preview-launch-admission";

class PreviewStart : public PreviewsFixture {
 protected:
  void SetUp() override { PreviewsFixture::SetUp(); }
  // Needs start() first, because the secret service is created there.
  void save_secret(const char* name, const char* value) {
    ASSERT_TRUE(secrets->save_project_secret("p", name, secret::SecretString::copy_of(value),
                                             std::nullopt));
  }
  // Extra members are added after the two ids, or replace them if they have the same name.
  command_binding::Reply start_web(ordered_json extra = ordered_json::object()) {
    ordered_json args = {{"projectId", "p"}, {"previewId", "web"}};
    for (auto& [k, v] : extra.items())
      args[k] = v;
    return call("start_project_preview", args);
  }
};

// Follows the fullest start: preparation, admissions, then one POST with values and a phone
// launch. The record says "lan" and the call says "tunnel", so the body shows that the caller's
// choice wins.
TEST_F(PreviewStart, AProcessPreviewGetsTheProjectValuesAndAPhonePreviewItsLaunch) {
  json target = record("p", "web");
  target["runtimeKind"] = "process";
  target["phone"] = phone("lan");
  // The two admission paths are not scripted, so the agent service's own answers apply.
  routes(json::array({route("GET", kPrepare, 200, prepared(target, {{"mode", "dev"}})),
                      route("POST", kPath, 200, record("p", "web", "starting"))}));
  start();
  // Saved with B before A, while the body lists A_KEY first. The quote in the second value has to
  // be escaped, or the body would not be valid JSON.
  save_secret("B_TOKEN", "bee");
  save_secret("A_KEY", "a\"b");

  auto reply = start_web({{"forceSetup", true}, {"phoneConnection", "tunnel"}});
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ((*reply)["status"], "starting");
  // The launch admission is asked twice, because this start sends both project values and a phone
  // account. With only one of them, as in the Docker stack test, a single request is enough.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            std::string("GET ") + kPrepare, std::string("GET ") + kEnvAdmission,
                            std::string("GET ") + kLaunchAdmission,
                            std::string("GET ") + kLaunchAdmission, std::string("POST ") + kPath}));
  // The log keeps the names of the values, never the values.
  EXPECT_EQ(body_of("POST", kPath),
            json::parse(R"({"configurations":{"mode":"dev"},"forceSetup":true,
                "phoneLaunch":{"accountEnv":{},"connection":"tunnel"},"previewId":"web",
                "projectEnv":["A_KEY","B_TOKEN"],"savedOnly":false})"));
}

// Values are left out for a Docker preview and for one under check. The admissions are skipped
// with them, so the number of requests shows which way a start went.
TEST_F(PreviewStart, DockerAndCheckedPreviewsStartWithoutValuesOrAdmissions) {
  struct Case {
    const char* member;
    const char* value;
    bool takes_values;
  };
  // The last row shows that the comparison is case-sensitive: "Docker" is not "docker", so that
  // preview is treated as one that takes values.
  const Case cases[] = {
      {"runtimeKind", "docker", false},
      {"qaState", "checking", false},
      {"runtimeKind", "Docker", true},
  };
  for (const auto& c : cases) {
    json target = record("p", "web");
    target[c.member] = c.value;
    routes(json::array({route("GET", kPrepare, 200, prepared(target)),
                        route("POST", kPath, 200, record("p", "web", "starting"))}));
    // The service is started in the first round only; later rounds change the routes of the
    // running one.
    if (!supervisor)
      start();
    const std::size_t before = requests().size();
    auto reply = start_web();
    ASSERT_TRUE(reply) << error_text(reply);
    const auto sent = requests();
    // Two requests are the preparation and the POST. Four add the environment admission and one
    // launch admission.
    EXPECT_EQ(sent.size() - before, c.takes_values ? 4u : 2u) << c.value;
    // No secret is saved, so projectEnv is empty in all three rows and the body alone could not
    // tell them apart.
    EXPECT_EQ(body_of("POST", kPath),
              json::parse(R"({"configurations":{},"forceSetup":false,"previewId":"web",
                  "projectEnv":{},"savedOnly":false})"))
        << c.value;
  }
}

TEST_F(PreviewStart, TheEnvironmentAdmissionDecidesWhereTheValuesComeFrom) {
  json target = record("p", "web");
  // Changes only the environment admission between starts; preparation and POST keep succeeding,
  // so a different outcome comes from the admission.
  const auto admission_script = [&](json admission, int status = 200) {
    routes(json::array({route("GET", kPrepare, 200, prepared(target)),
                        route("GET", kEnvAdmission, status, std::move(admission)),
                        route("POST", kPath, 200, record("p", "web", "starting"))}));
  };
  start();
  save_secret("A_KEY", "a");

  // An import means that the values do not come from this machine's vault. The revision is the
  // highest accepted, 2^53 - 1; a refused row below uses the next number.
  admission_script({{"kind", "native_import"},
                    {"projectId", "p"},
                    {"receiptRef", "00000000-0000-0000-0000-000000000000"},
                    {"secretRevision", 9007199254740991ULL}});
  ASSERT_TRUE(start_web());
  // A_KEY is saved, yet the start sends an empty object.
  EXPECT_EQ(body_of("POST", kPath)["projectEnv"], json::object());
  // With no values and no phone to send, no launch admission is requested either.
  EXPECT_EQ(std::ranges::count(requests(), std::string("GET ") + kLaunchAdmission), 0);

  struct Refused {
    json admission;
    const char* text;
  };
  // Two kinds of refusal. A known shape with unacceptable content, such as project "q" for "p" or
  // a revision one too high, needs confirmation. A shape the reader does not know, such as a
  // legacy admission with a receiptRef or the kind "import", counts as an unreadable reply.
  const Refused refused[] = {
      {{{"kind", "legacy"}, {"projectId", "q"}},
       "Project Preview environment admission needs confirmation."},
      {{{"kind", "native_import"},
        {"projectId", "p"},
        {"receiptRef", "00000000-0000-0000-0000-000000000000"},
        {"secretRevision", 9007199254740992ULL}},
       "Project Preview environment admission needs confirmation."},
      {{{"kind", "native_import"}, {"projectId", "p"}, {"receiptRef", "not-a-uuid"}},
       "Project Preview environment admission needs confirmation."},
      {{{"kind", "legacy"},
        {"projectId", "p"},
        {"receiptRef", "00000000-0000-0000-0000-000000000000"}},
       "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues."},
      {{{"kind", "import"}, {"projectId", "p"}},
       "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues."},
  };
  for (const auto& r : refused) {
    admission_script(r.admission);
    // The accepted start above already made one POST and the log is cumulative, so the count is
    // compared with its value before the call rather than with zero.
    const auto posts = std::ranges::count(requests(), std::string("POST ") + kPath);
    EXPECT_EQ(error_text(start_web()), r.text) << r.admission.dump();
    EXPECT_EQ(std::ranges::count(requests(), std::string("POST ") + kPath), posts);
  }
}

TEST_F(PreviewStart, APhoneConnectionIsOnlyItsNameAndNullMeansNone) {
  json target = record("p", "web");
  target["runtimeKind"] = "docker";
  target["phone"] = phone("tunnel");
  routes(json::array({route("GET", kPrepare, 200, prepared(target)),
                      route("POST", kPath, 200, record("p", "web", "starting"))}));
  start();
  // A name in the wrong case, a number and an object keyed by a valid name: none of them is read
  // as "lan".
  for (const ordered_json& connection :
       {ordered_json("LAN"), ordered_json(1), ordered_json::object({{"lan", nullptr}})}) {
    const std::string refused = error_text(start_web({{"phoneConnection", connection}}));
    EXPECT_TRUE(
        refused.starts_with("invalid args `phoneConnection` for command `start_project_preview`"))
        << connection.dump() << ": " << refused;
  }
  // The arguments are read before the preparation, so a bad one costs no request.
  EXPECT_TRUE(requests().empty());

  // Null is the same as leaving the argument out, and the connection then comes from the preview's
  // own record.
  auto reply = start_web({{"phoneConnection", nullptr}});
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(body_of("POST", kPath)["phoneLaunch"]["connection"], "tunnel");
}

TEST_F(PreviewStart, AnExternalPreviewIsNotStarted) {
  json target = record("p", "web");
  target["externalUrl"] = "https://example.test/";
  routes(json::array({route("GET", kPrepare, 200, prepared(target))}));
  start();
  EXPECT_EQ(error_text(start_web()), "External Previews open their saved URL without Start.");
  // Whether a preview is external is only known from the prepared record, so exactly one request
  // goes out and no POST follows it.
  EXPECT_EQ(requests(), (std::vector<std::string>{std::string("GET ") + kPrepare}));
}

// The POST is already on its way when the stop arrives, so the start can no longer just be
// dropped. It has to take back at the service what it may have launched.
TEST_F(PreviewStart, AStopWhileTheStartIsSentWithdrawsIt) {
  json target = record("p", "web");
  target["runtimeKind"] = "docker";
  json slow = route("POST", kPath, 200, record("p", "web", "starting"));
  // Keeps the POST unanswered long enough for the stop to arrive in between.
  slow["delayMs"] = 1500;
  routes(json::array({route("GET", kPrepare, 200, prepared(target)), slow,
                      route("DELETE", kPath, 200, record("p", "web", "stopped"))}));
  start();
  auto started = std::async(std::launch::async, [&] { return start_web(); });
  // Stopping before the POST is logged would test another path, the one where a start is cancelled
  // before it launches.
  ASSERT_TRUE(test_support::eventually(
      [&] { return std::ranges::count(requests(), std::string("POST ") + kPath) == 1; }));
  auto stopped = call("stop_project_preview", {{"projectId", "p"}, {"previewId", "web"}});
  ASSERT_TRUE(stopped) << error_text(stopped);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto reply = started.get();
  ASSERT_TRUE(reply) << error_text(reply);
  // "starting" is what the POST answers; "stopped" can only come from a DELETE. The start thus
  // reports the state after its withdrawal, not the outdated launch reply.
  EXPECT_EQ((*reply)["status"], "stopped");
  // One DELETE is the stop command's own, the other is the start withdrawing its launch.
  EXPECT_EQ(std::ranges::count(requests(), std::string("DELETE ") + kPath), 2);
  // Only the stop command asks the Docker job owner to cancel; the withdrawal adds no second
  // entry.
  EXPECT_EQ(docker_jobs->seen(), (std::vector<std::string>{"p web"}));
  EXPECT_TRUE(starts->is_idle());
}

// An agent service that holds the preparation holds neither the start nor its registration
// beyond the request limit.
TEST_F(PreviewStart, AHeldPreparationEndsAtTheRequestLimit) {
  using namespace std::chrono_literals;
  // Replaced before start(), because the application keeps the registry it is given there. The
  // same gate is used again.
  starts = start_ownership::PreviewStartOwnership::create(gate, {.request_limit = 400ms});
  json held = route("GET", kPrepare, 200, prepared(record("p", "web")));
  // Far above the ten seconds allowed below, so a start that waited for the answer could not pass.
  held["delayMs"] = 60000;
  routes(json::array({held}));
  start();

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(start_web()), "Caldermoss is reconnecting automatically.");
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the start waited for its limit and did not fail at once for another
  // reason.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s);
  // A registration left behind would keep the registry busy after the start has ended.
  EXPECT_TRUE(starts->is_idle());
  EXPECT_EQ(std::ranges::count(requests(), std::string("POST ") + kPath), 0);
}

TEST_F(PreviewStart, AStopDuringAHeldPreparationEndsTheStartAndItsRegistration) {
  using namespace std::chrono_literals;
  json held = route("GET", kPrepare, 200, prepared(record("p", "web")));
  held["delayMs"] = 60000;
  // The body is null because the start has to end before this answer arrives.
  json stack = route("GET", "/projects/p/previews?prepareStart=true", 200, nullptr);
  stack["delayMs"] = 60000;
  routes(json::array({held, stack, route("DELETE", kPath, 200, record("p", "web", "stopped")),
                      route("DELETE", "/projects/p/previews", 200, nullptr)}));
  start();
  struct Case {
    const char* start;
    const char* stop;
    ordered_json args;
    std::string prepare;
  };
  const Case cases[] = {
      {"start_project_preview",
       "stop_project_preview",
       {{"projectId", "p"}, {"previewId", "web"}},
       std::string("GET ") + kPrepare},
      {"start_project_preview_stack",
       "stop_project_preview_stack",
       {{"projectId", "p"}},
       "GET /projects/p/previews?prepareStart=true"},
  };
  for (const auto& c : cases) {
    // Counted before the start, so the wait below recognises this round's request.
    const auto asked = std::ranges::count(requests(), c.prepare);
    // The start runs on its own thread, since it blocks in the held preparation. The future's
    // destructor waits for it, so the captured references stay valid even if an assertion ends the
    // test early.
    auto started = std::async(std::launch::async, [&] { return call(c.start, c.args); });
    ASSERT_TRUE(test_support::eventually([&] {
      return std::ranges::count(requests(), c.prepare) == asked + 1;
    })) << c.start;
    // The start is registered while it is still preparing. Without that, the stop would find
    // nothing to cancel.
    EXPECT_FALSE(starts->is_idle()) << c.start;
    (void)call(c.stop, c.args);
    // Five seconds against a delay of sixty: the stop ended the start, not the answer.
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready) << c.start;
    EXPECT_EQ(error_text(started.get()), "The preview start was cancelled before it launched.")
        << c.start;
    EXPECT_TRUE(starts->is_idle()) << c.start;
  }
  EXPECT_EQ(std::ranges::count(requests(), std::string("POST ") + kPath), 0);
}

// An external preview has nothing to launch. When the stack holds no other kind, the prepared
// stack itself is the reply and no start request is sent.
TEST_F(PreviewStart, AStackOfExternalPreviewsIsAnsweredWithItsPreparation) {
  json external = record("p", "docs");
  external["externalUrl"] = "https://docs.example.test/";
  const json stack = {{"projectId", "p"},
                      {"previews", json::array({external})},
                      {"pendingChanges", json::array()},
                      {"summary",
                       {{"total", 1},
                        {"idle", 1},
                        {"installing", 0},
                        {"starting", 0},
                        {"ready", 0},
                        {"stopping", 0},
                        {"stopped", 0},
                        {"failed", 0}}}};
  routes(
      json::array({route("GET", "/projects/p/previews?prepareStart=true", 200, prepared(stack))}));
  start();
  auto reply = call("start_project_preview_stack", {{"projectId", "p"}});
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ((*reply)["previews"][0]["externalUrl"], "https://docs.example.test/");
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(starts->is_idle());
}

TEST_F(PreviewStart, AStackStartSendsItsSelectionAndOneAccountForItsPhones) {
  json web = record("p", "web");
  web["runtimeKind"] = "docker";
  // Selecting "web" therefore brings "app" in as well, while "other" stays outside.
  web["dependsOn"] = {"app"};
  json app_preview = record("p", "app");
  app_preview["runtimeKind"] = "docker";
  app_preview["phone"] = phone("lan");
  json other = record("p", "other");
  other["runtimeKind"] = "docker";
  other["phone"] = phone("lan");
  const json summary = {{"total", 3}, {"idle", 3},     {"installing", 0}, {"starting", 0},
                        {"ready", 0}, {"stopping", 0}, {"stopped", 0},    {"failed", 0}};
  const json stack = {{"projectId", "p"},
                      {"previews", json::array({web, app_preview, other})},
                      {"pendingChanges", json::array()},
                      {"summary", summary}};
  routes(json::array({route("GET", "/projects/p/previews?prepareStart=true", 200, prepared(stack)),
                      route("POST", "/projects/p/previews/start", 200, stack)}));
  start();
  // Both phones get an override, but only one of them belongs to the selection.
  auto reply = call("start_project_preview_stack",
                    {{"projectId", "p"},
                     {"input",
                      {{"previewIds", {"web"}},
                       {"phoneConnections", {{"app", "tunnel"}, {"other", "tunnel"}}}}}});
  ASSERT_TRUE(reply) << error_text(reply);
  // "app" appears with "tunnel" in place of its recorded "lan", and "other" is dropped despite its
  // override. previewIds stays as the caller gave it; the dependency shows only in phoneLaunches.
  EXPECT_EQ(body_of("POST", "/projects/p/previews/start"),
            json::parse(R"({"configurations":{},"forceSetup":false,
                "phoneLaunches":{"app":{"accountEnv":{},"connection":"tunnel"}},
                "previewIds":["web"],"projectEnv":{},"savedOnly":false})"));
  // Docker previews take no values; the phone's account still needs an admitted launch.
  EXPECT_EQ(std::ranges::count(requests(), std::string("GET ") + kLaunchAdmission), 1);
  EXPECT_EQ(std::ranges::count(requests(), std::string("GET ") + kEnvAdmission), 0);
}

// A refresh reads the plain record without prepareStart and then posts values and phone launch to
// the /refresh path.
TEST_F(PreviewStart, ARefreshRedeliversTheValuesOfARunningPreview) {
  const std::string refresh = std::string(kPath) + "/refresh";
  json checked = record("p", "web", "ready");
  checked["qaState"] = "checking";
  checked["phone"] = phone("tunnel");
  json external = record("p", "docs", "ready");
  external["externalUrl"] = "https://docs.example.test/";
  routes(json::array({route("GET", kPath, 200, checked),
                      route("POST", refresh, 200, record("p", "web", "ready")),
                      route("GET", "/projects/p/previews/docs", 200, external)}));
  start();
  auto reply = call("refresh_project_preview", {{"projectId", "p"}, {"previewId", "web"}});
  ASSERT_TRUE(reply) << error_text(reply);
  // A check in progress does not keep the values from a refresh.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            std::string("GET ") + kPath, std::string("GET ") + kEnvAdmission,
                            std::string("GET ") + kLaunchAdmission,
                            std::string("GET ") + kLaunchAdmission, "POST " + refresh}));
  // Only these two members are sent; the start's configurations, forceSetup, previewId and
  // savedOnly have no place in a refresh. The connection comes from the record, as the call names
  // none.
  EXPECT_EQ(body_of("POST", refresh),
            json::parse(R"({"phoneLaunch":{"accountEnv":{},"connection":"tunnel"},
                "projectEnv":{}})"));
  EXPECT_EQ(
      error_text(call("refresh_project_preview", {{"projectId", "p"}, {"previewId", "docs"}})),
      "External Previews open their saved URL without Refresh.");
  // The refusal follows from the record just read, so nothing is posted for "docs".
  EXPECT_EQ(std::ranges::count(requests(), std::string("POST /projects/p/previews/docs/refresh")),
            0);
  EXPECT_TRUE(starts->is_idle());
}

TEST(PhoneSelection, FollowsDependenciesByIdOrSlugOnceEach) {
  const auto preview = [](const char* id, const char* slug, std::vector<std::string> deps,
                          bool phone) {
    types::ProjectPreviewRecord p;
    p.preview_id = id;
    p.slug = slug;
    p.depends_on = std::move(deps);
    if (phone)
      p.phone = types::ProjectPhonePreviewRuntime{};
    return p;
  };
  pending::ProjectPreviewStackRecord stack;
  // "a" and "b" depend on each other, so a walk that does not remember what it has visited would
  // never end. "d" has no phone but depends on "c", which has one.
  stack.previews = {preview("a", "alpha", {"b"}, true), preview("b", "beta", {"a"}, true),
                    preview("c", "gamma", {}, true), preview("d", "delta", {"c"}, false)};
  using Selection = std::vector<std::pair<std::string, types::PhoneConnection>>;
  const auto lan = types::PhoneConnection::lan;
  const auto tunnel = types::PhoneConnection::tunnel;
  struct Case {
    std::vector<std::string> requested;
    Selection expected;
  };
  // An empty request selects the whole stack. "beta" is a slug: it finds b, then a through the
  // dependency, and the result still lists a first. "delta" yields only c, since d has no phone,
  // and an unknown name yields nothing.
  const Case cases[] = {
      {{}, {{"a", lan}, {"b", lan}, {"c", tunnel}}},
      {{"beta"}, {{"a", lan}, {"b", lan}}},
      {{"delta"}, {{"c", tunnel}}},
      {{"nothing"}, {}},
  };
  // "c" gets its override whenever it is selected. "z" names no preview and adds nothing.
  const std::map<std::string, types::PhoneConnection> overrides = {{"c", tunnel}, {"z", tunnel}};
  for (const auto& c : cases) {
    EXPECT_EQ(environment::selected_phone_previews(stack, c.requested, overrides), c.expected)
        << (c.requested.empty() ? "" : c.requested[0]);
  }
}

TEST(StartBody, ValuesAreEscapedAndMembersComeInNameOrder) {
  environment::ProjectEnvironment env;
  // Z goes in before A, while the expected body has A first: the order comes from the names, not
  // from insertion.
  env.emplace("Z", secret::SecretString::copy_of("line\nbreak"));
  env.emplace("A", secret::SecretString::copy_of("quote\"back\\slash"));
  environment::AccountEnvironment account;
  account.emplace_back("EXPO_TOKEN", secret::SecretString::copy_of("tok"));
  // The flags are savedOnly true and forceSetup false, chosen to differ so that swapping them
  // would show. The missing preview id is written as null and not left out.
  auto body = environment::start_body(std::nullopt, json::object(), true, false, env,
                                      std::pair(types::PhoneConnection::lan, std::move(account)));
  EXPECT_EQ(body.reveal(),
            R"({"configurations":{},"forceSetup":false,"phoneLaunch":{"accountEnv":)"
            R"({"EXPO_TOKEN":"tok"},"connection":"lan"},"previewId":null,"projectEnv":)"
            R"({"A":"quote\"back\\slash","Z":"line\u000abreak"},"savedOnly":true})");
}

}  // namespace
}  // namespace caldermoss::previews::testing

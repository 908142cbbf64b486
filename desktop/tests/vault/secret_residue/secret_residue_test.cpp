// Values the user hands the real `app` leave no copy in its memory once the work that needed them
// has ended: each one goes its way (the vault, the agent service, an outside service over HTTPS),
// and then the app's readable private memory is searched for it, as sent and as JSON writes it.

#include <gtest/gtest.h>
#include <string.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../../imports/environment/flow/bridge_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "https_fixture/https_fixture.hpp"
#include "memory_scan/memory_scan.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using namespace environment_bridge;
using nlohmann::json;

// Longer than any string kept inside its own object, and with a quote and a backslash where the
// path accepts them, so the JSON form differs from the text itself.
const std::string kProjectValue = R"(pv-Quo"te-Back\slash-7Qx9Lm2Rt8Wz)";
const std::string kCaptured = "sk-capture-Jk4Lm6Np8Qr1St3Uv5W";
const std::string kApiKey = "sk-openai-Fh8Kq2Lz9Xw4Cv6Bn1Mp";
const std::string kExpoToken = "expo-Tk7Rq2Wv9Zx4Pm6Ln3Hj8Gf";
const std::string kMcpValue = R"(mcp-Cr3d"Quo\te-9Hx2Lq7Vb5Ns)";
const std::string kImportFile = "file-Ab3Cd5Ef7Gh9Ij2Kl4Mn6Op";
const std::string kImportTyped = "https://typed.example/Vx8Qz2Wr6Ty4Ui0";

json record(const std::string& project, const std::string& preview, const std::string& status) {
  return {{"runtimeKind", "process"},      {"previewId", preview},
          {"projectId", project},          {"status", status},
          {"setupStatus", "not_required"}, {"refreshStatus", "current"},
          {"dependsOn", json::array()},    {"logs", json::array()}};
}

json route(std::string method, std::string path, int status, json body) {
  return test_support::scripted_route(std::move(method), std::move(path), status, std::move(body));
}

class SecretResidue : public EnvironmentOverTheBridge {
 protected:
  void SetUp() override {
    EnvironmentOverTheBridge::SetUp();
    write_file_atomically(project() / ".env",
                          "API_KEY=" + kImportFile + "\nNEXT_PUBLIC_URL=https://x\n");
    // One stand-in serves both providers: the override trusts one authority.
    outside.reply("GET", "/v1/models", 200, "{}");
    outside.reply("POST", "/graphql", 200,
                  R"({"data":{"meActor":{"__typename":"User","username":"ana"}}})");
    test_support::write_file(endpoints(), json{{"openai", outside.base_url()},
                                               {"expo", outside.base_url()},
                                               {"caFile", outside.ca_file().string()}}
                                              .dump());
    const std::string web = "/projects/p1/previews/web";
    write_file_atomically(
        routes(),
        json::array(
            {route("GET", "/projects/p1", 200, {{"id", "p1"}}),
             route("GET", "/projects/p1/preview-environment-admission", 200,
                   {{"kind", "legacy"}, {"projectId", "p1"}}),
             route("GET", web + "?prepareStart=true", 200,
                   {{"target", record("p1", "web", "idle")}, {"configurations", json::object()}}),
             route("POST", web, 200, record("p1", "web", "starting")),
             route("GET", web, 200, record("p1", "web", "ready")),
             route("POST", web + "/refresh", 200, record("p1", "web", "ready")),
             route("GET", "/hitl/secret-requests/req-1", 200,
                   {{"requestId", "req-1"},
                    {"projectId", "p1"},
                    {"status", "pending"},
                    {"isActive", true},
                    {"resumeStatus", "pending"},
                    {"fields", {{{"key", "OPENAI_API_KEY"}}}}}),
             route("POST", "/hitl/secret-requests/req-1/submit", 200, {{"status", "submitted"}}),
             route("POST", "/mcp-connections/c1/materialization-request", 200,
                   {{"requestId", "q-3"},
                    {"connectionId", "c1"},
                    {"connectionRevision", 3},
                    {"credentialRevision", 0},
                    {"endpoint", "https://mcp.example.test/mcp"},
                    {"expiresAt", "2030-01-01T00:00:00Z"}}),
             route("POST", "/mcp-connections/internal/credential-commit", 200,
                   {{"id", "c1"}, {"revision", 4}, {"credentialRevision", 1}})})
            .dump());
  }

  std::filesystem::path endpoints() const { return box.root() / "endpoints.json"; }
  std::filesystem::path routes() const { return box.root() / "routes.json"; }
  json ok(const char* command, const json& args) {
    json answer = bridge_->call(command, args);
    EXPECT_EQ(answer.value("ok", false), true) << command << ": " << answer.dump();
    return answer.value("result", json());
  }
  std::size_t asked(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : box.requests())
      n += r.value("method", "") == method && r.value("path", "") == path;
    return n;
  }

  test_support::HttpsFixture outside;
};

TEST_F(SecretResidue, NoValueOutlivesTheWorkThatNeededIt) {
  ASSERT_NO_FATAL_FAILURE(start({"DEV_SIDECAR_ROUTES=" + routes().string(),
                                 "CALDERMOSS_TEST_PROVIDER_ENDPOINTS=" + endpoints().string()}));
  if (const auto lacking = test_support::lacks_tracing(child_->pid(), "mem"); !lacking.empty())
    GTEST_SKIP() << lacking;

  const json captured = ok("submit_secret_capture_request",
                           {{"projectId", "p1"},
                            {"requestId", "req-1"},
                            {"secrets", {{{"key", "OPENAI_API_KEY"}, {"value", kCaptured}}}},
                            {"expectedRevision", 0}});
  EXPECT_EQ(captured, json({{"status", "submitted"}}));

  ok("save_project_secret", {{"projectId", "p1"},
                             {"key", "API_TOKEN"},
                             {"value", kProjectValue},
                             {"description", nullptr}});
  // Shown in the app's own secret window, never in the answer.
  EXPECT_EQ(ok("show_project_secret_value", {{"projectId", "p1"}, {"key", "API_TOKEN"}}), true);

  EXPECT_EQ(ok("save_provider_api_key", {{"provider", "openai"}, {"apiKey", kApiKey}})["status"],
            "available");
  EXPECT_EQ(ok("test_provider_api_key", {{"provider", "openai"}})["status"], "valid");
  EXPECT_EQ(ok("save_provider_api_key", {{"provider", "expo"}, {"apiKey", kExpoToken}})["status"],
            "valid");
  EXPECT_EQ(ok("test_provider_api_key", {{"provider", "expo"}})["status"], "valid");

  // The process preview takes both project values, at its start and at its refresh.
  EXPECT_EQ(ok("start_project_preview", {{"projectId", "p1"}, {"previewId", "web"}})["status"],
            "starting");
  EXPECT_EQ(ok("refresh_project_preview", {{"projectId", "p1"}, {"previewId", "web"}})["status"],
            "ready");
  ok("prepare_phone_test_app", {{"projectId", "p1"}, {"previewId", "v"}, {"platform", "ios"}});

  // As a page writes it: the credential is the line's last value.
  const json credential = bridge_->call_in_order(
      "mcp_connection_save_credential",
      nlohmann::ordered_json{
          {"connectionId", "c1"}, {"expectedRevision", 3}, {"values", {{"api_token", kMcpValue}}}});
  EXPECT_EQ(credential.value("ok", false), true) << credential.dump();

  const Json request = inspected_view()["request"];
  const Json saved = call(
      "save_project_import_environment",
      save_input(request, Json::array({{{"key", "NEXT_PUBLIC_URL"}, {"value", kImportTyped}}})));
  EXPECT_EQ(saved["result"]["ok"], true) << saved.dump();
  // The import holds the chosen file until the request it answered is resumed.
  const Json resumed =
      call("resume_project_import_environment",
           Json{{"importRef", kImport},
                {"expectedRevision", 3},
                {"sourceRevision", 2},
                {"operationId", "5e6f7081-92a3-4bfc-9d0e-1f2a3b4c5d6e"},
                {"requestRef", request["requestRef"]},
                {"receiptRef", saved["result"]["result"]["receipt"]["receiptRef"]}});
  EXPECT_EQ(resumed["result"]["ok"], true) << resumed.dump();

  // Every value reached where it was going.
  std::size_t checks = 0;
  for (const auto& r : outside.requests())
    checks += r.headers.find("Authorization") != r.headers.end();
  EXPECT_GE(checks, 3u) << "the OpenAI test and the Expo save and test";
  EXPECT_EQ(asked("POST", "/projects/p1/previews/web"), 1u);
  EXPECT_EQ(asked("POST", "/projects/p1/previews/web/refresh"), 1u);
  EXPECT_EQ(asked("POST", "/projects/p1/previews/v/test-apps/ios/prepare"), 1u);
  EXPECT_EQ(asked("POST", "/project-imports/environment-native-ack"), 1u);
  EXPECT_EQ(asked("POST", "/project-imports/environment-resume"), 1u);
  // The key commands announce the media readiness after answering.
  EXPECT_TRUE(test_support::eventually(
      [&] { return asked("PUT", "/media-generation/native/readiness") >= 2; }));

  for (const std::string& value :
       {kProjectValue, kCaptured, kApiKey, kExpoToken, kMcpValue, kImportFile, kImportTyped}) {
    const std::string escaped = json(value).dump();
    for (const std::string& form : {value, escaped.substr(1, escaped.size() - 2)}) {
      const auto copies = test_support::copies_in_memory(child_->pid(), form);
      EXPECT_TRUE(copies.empty()) << copies.size() << " copies of " << form << ", the first "
                                  << (copies.empty() ? "" : copies.front());
    }
  }
}

// Whose memory holds `address` in process `pid`: the thread whose stack it is on (by the stack
// pointer each thread last stopped at, and how far below it the run lies) or the mapping's name.
std::string whose(pid_t pid, std::uintptr_t address) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct Range {
    std::uintptr_t from, to;
    std::string name;
  };
  std::vector<Range> maps;
  std::istringstream lines(test_support::read_process_file(proc + "/maps"));
  for (std::string line; std::getline(lines, line);) {
    Range r{};
    char name[512] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %511[^\n]", &r.from, &r.to, name) >= 2) {
      r.name = name;
      maps.push_back(r);
    }
  }
  const auto in = std::find_if(maps.begin(), maps.end(),
                               [&](const Range& r) { return r.from <= address && address < r.to; });
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    // "nr args... sp pc" in a call, "-1 sp pc" outside one.
    std::istringstream fields(test_support::read_process_file(task.path() / "syscall"));
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    if (words.size() < 3)
      continue;
    const auto sp = std::stoull(words[words.size() - 2], nullptr, 16);
    if (in != maps.end() && in->from <= sp && sp < in->to) {
      std::string name = test_support::read_process_file(task.path() / "comm");
      return "the stack of thread " + task.path().filename().string() + " (" +
             name.substr(0, name.find('\n')) + "), " +
             (address < sp ? std::to_string(sp - address) + " bytes below where it waits"
                           : "in a live frame");
    }
  }
  return in == maps.end() ? "no mapping" : "no thread's stack: " + in->name;
}

// Whether the app rests between two commands: the bridge's reader waits in recv for the next line
// (it asks for a 64 KiB chunk) and the vault's worker for its next job.
bool rests(pid_t pid) {
  bool reader_waits = false;
  bool vault_waits = false;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    std::istringstream fields(test_support::read_process_file(task.path() / "syscall"));
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    if (words.size() < 4 || words[0] == "running" || words[0] == "-1")
      continue;
    const long call = std::stol(words[0]);
    reader_waits |= call == SYS_recvfrom && words[3] == "0x10000";
    vault_waits |=
        call == SYS_futex &&
        test_support::read_process_file(task.path() / "comm").starts_with("forvale-secret");
  }
  return reader_waits && vault_waits;
}

// A value of 4 KiB saved in the vault: a copy this long goes through the vector registers, where
// glibc's SSE path keeps 16 bytes in each. Once the answer is in and the work has rested, before
// any other command, no run of 16 bytes of it is left anywhere in the app; a run found is named by
// the stack it is on. The system's libraries are bound lazily, and which first call of theirs the
// save makes depends on what ran before: with LD_BIND_NOT each of their calls goes through the
// resolver, which saves every register on the stack, as a first call does.
TEST_F(SecretResidue, NoRunOfALongValueOutlivesItsSave) {
  ASSERT_NO_FATAL_FAILURE(start({"DEV_SIDECAR_ROUTES=" + routes().string(), "LD_BIND_NOT=1"}));
  // Its threads' system calls are read as its memory is.
  if (const auto lacking = test_support::lacks_tracing(child_->pid(), "mem"); !lacking.empty())
    GTEST_SKIP() << lacking;
  const auto hidden = memory_scan::hidden_letters(4096, 0x2545F4914F6CDD1Du);
  {
    json args = {{"projectId", "p1"}, {"key", "BLOB"}, {"value", ""}, {"description", nullptr}};
    {
      const auto value = memory_scan::reveal(hidden);
      args["value"] = std::string(value.reveal());
    }
    ok("save_project_secret", args);
    auto& sent = args["value"].get_ref<std::string&>();
    ::explicit_bzero(sent.data(), sent.size());
  }
  // The vault's worker wipes its stack once it has answered, and the reader before it waits for
  // the next line: the promise is for what follows, with nothing else sent.
  const pid_t pid = child_->pid();
  ASSERT_TRUE(test_support::eventually([&] { return rests(pid); }, std::chrono::seconds(30)))
      << "the app never rested after the save";
  auto found = memory_scan::find(hidden, pid, 16);
  ASSERT_TRUE(found) << found.error();
  std::string where;
  for (const auto& f : *found)
    where += memory_scan::describe({f}) + "  on " + whose(pid, f.address) + "\n";
  EXPECT_TRUE(found->empty()) << found->size() << " runs:\n" << where;
}

}  // namespace
}  // namespace caldermoss::app_harness

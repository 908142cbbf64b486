/*
 * Runs the local storage status and smoke check commands through a real supervisor against a
 * scripted agent service. The fixture owns the service; a test starts it, may replace its answers
 * with routes(), calls a command and checks the returned record or error text. The two commands
 * fail differently: status turns a failure into an "unavailable" record, while the smoke check
 * returns an error. Since routes limited by `times` are used up as requests arrive, the order of
 * the calls in a test decides which answer each one gets.
 */
#include "projects/storage/commands/storage_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "async_runtime/runtime.hpp"
#include "scripted_agent_service.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::storage {
namespace {

using async_runtime::Deadline;
using sidecar::SidecarSupervisor;
using namespace std::chrono_literals;

class LocalStorageCommands : public ::testing::Test {
 protected:
  void start_healthy() { ASSERT_TRUE(service.start_healthy()); }
  void routes(const std::string& json) { service.routes(json); }
  std::vector<std::string> paths_requested() const {
    return test_support::application_request_paths(service.requests());
  }

  sidecar::testing::ScriptedAgentService service;
  // This and `supervisor` refer to what `service` returns, so `service` must be declared before
  // them: members are initialised in declaration order.
  const std::filesystem::path& dir = service.dir();
  const std::shared_ptr<SidecarSupervisor>& supervisor = service.supervisor();
};

// Converts through text so that tests can look members up by name. Member order is lost, so a test
// that checks order dumps the original value instead.
nlohmann::json plain(const json::Value& v) {
  return nlohmann::json::parse(v.dump());
}

TEST_F(LocalStorageCommands, StatusWithoutAConnectionIsTheUnavailableRecord) {
  // The service was never started, yet the call still yields a complete record with the reason in
  // `lastError`.
  EXPECT_EQ(get_local_storage_status(*supervisor).dump(),
            R"({"status":"unavailable","appDataPath":null,"database":{"initialized":false,)"
            R"("migrationVersion":null,"tableCount":0},"objectStore":{"initialized":false,)"
            R"("projectCount":0,"fileCount":0},"lastError":"Sidecar connection is not ready."})");
}

TEST_F(LocalStorageCommands, StatusPassesTheAgentServicesRecordOnWithNulls) {
  start_healthy();
  const auto ready = plain(get_local_storage_status(*supervisor));
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["appDataPath"], (dir / "data").string());
  EXPECT_EQ(ready["database"]["initialized"], true);

  // Both routes match the same request. The first answers once, and the second takes over for the
  // next call.
  routes(R"([{"method":"GET","path":"/storage/status","times":1,"status":200,"body":
              {"status":"migration_failed","database":{"initialized":false,"tableCount":0},
               "objectStore":{"initialized":true,"projectCount":1,"fileCount":2},"later":1}},
             {"method":"GET","path":"/storage/status","status":200,"body":
              {"status":"broken","database":{"initialized":true,"tableCount":0},
               "objectStore":{"initialized":true,"projectCount":1,"fileCount":2}}}])");
  const auto failed = plain(get_local_storage_status(*supervisor));
  EXPECT_EQ(failed["status"], "migration_failed");
  // The reply had neither `appDataPath` nor `migrationVersion`; both are written as null, while
  // the unnamed `later` is dropped.
  EXPECT_TRUE(failed["appDataPath"].is_null());
  EXPECT_TRUE(failed["database"]["migrationVersion"].is_null());
  EXPECT_FALSE(failed.contains("later"));
  // This call gets the second route, whose status "broken" is not a known one, so the whole reply
  // counts as unreadable.
  const auto unreadable = plain(get_local_storage_status(*supervisor));
  EXPECT_EQ(unreadable["status"], "unavailable");
  EXPECT_EQ(unreadable["lastError"],
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
}

TEST_F(LocalStorageCommands, TheSmokeCheckPersistsAFileEndToEnd) {
  start_healthy();
  auto result = run_local_storage_smoke_check(*supervisor);
  ASSERT_TRUE(result) << result.error();
  const auto r = plain(*result);
  EXPECT_EQ(r["fileName"], "story-1.3-smoke.txt");
  EXPECT_EQ(r["byteSize"], 31);
  // SHA-256 of the 31 bytes the check stores.
  EXPECT_EQ(r["sha256"], "0d011131b1ed1b78edc515f1615a07f2323f9ae957e6e24b9fab3700d7abe486");
  EXPECT_EQ(r["persisted"], true);
  // The file count is 1 afterwards, so the check leaves its file in the store.
  EXPECT_EQ(plain(get_local_storage_status(*supervisor))["objectStore"]["fileCount"], 1);
}

TEST_F(LocalStorageCommands, TheSmokeCheckFailsAtTheFirstBadStep) {
  start_healthy();
  // The project id contains "/" and "?", which must be escaped as %2F and %3F in the read-back
  // path. Left as they are, they would split the path and start a query, and the GET routes below
  // would not match.
  const std::string stored =
      R"({"projectId":"a/../b?x","resourceId":"r","fileId":"f2","fileName":"n","byteSize":31,)"
      R"("sha256":"s","persisted":false})";
  // Scripts three runs of the check, each of which creates a project, stores a file and then lists
  // the project's files. The first run finds `f2` in the list, the second gets an empty list, and
  // the third receives a stored-file reply that cannot be read.
  routes(R"([{"method":"POST","path":"/storage/diagnostics/project","status":200,
              "body":{"projectId":"a/../b?x"}},
             {"method":"POST","path":"/storage/diagnostics/project-file","status":200,"times":1,
              "body":)" +
         stored + R"(},
             {"method":"POST","path":"/storage/diagnostics/project-file","status":200,"times":1,
              "body":)" +
         stored + R"(},
             {"method":"POST","path":"/storage/diagnostics/project-file","status":200,
              "body":{"projectId":"p","resourceId":"r","fileId":"f","fileName":"n","byteSize":31,
                      "persisted":true}},
             {"method":"GET","path":"/storage/diagnostics/project/a%2F..%2Fb%3Fx","times":1,
              "status":200,"body":{"files":[{"fileId":"f1"},{"fileId":"f2"}]}},
             {"method":"GET","path":"/storage/diagnostics/project/a%2F..%2Fb%3Fx","status":200,
              "body":{"files":[]}}])");
  // Listed among other files: passes, and `persisted` false is passed on unexamined.
  auto passed = run_local_storage_smoke_check(*supervisor);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(plain(*passed)["persisted"], false);
  // Storing succeeded as before, but `f2` is missing from the list, so the outcome rests on the
  // read-back.
  EXPECT_EQ(run_local_storage_smoke_check(*supervisor).error(),
            "Storage smoke check did not persist file metadata.");
  // A stored-file reply without sha256 ends the check before the read-back.
  const auto before = paths_requested().size();
  EXPECT_EQ(run_local_storage_smoke_check(*supervisor).error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  const auto after = paths_requested();
  // Exactly two more requests, project and file, show that the third run never asked for the list.
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after.back(), "/storage/diagnostics/project-file");
}

}  // namespace
}  // namespace caldermoss::storage

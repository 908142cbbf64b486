/*
 * Follows the on-disk record of one preview job from its request to its disappearance from the
 * pending list. request makes a private directory for the job and writes request.json, and the
 * path it returns is what the other calls take. prepare, issued, cancel and
 * record_prelaunch_failure then add files of their own to it, while result, prelaunch_failed and
 * pending read such files back. A stored request or grant stays as first written, so a later call
 * must agree with it or gets EvidenceIncomplete. Each test has its own temporary directory and
 * shares no state with the others.
 */
#include "previews/docker/registry/docker_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_registry {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// These ids are repeated as text inside grant_json. Change them in both places, or a job directory
// made from scope() and the grant stored in it would name different jobs.
constexpr std::string_view kJob = "6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6";
constexpr std::string_view kProject = "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b";
constexpr std::string_view kPreview = "9a8b7c6d-5e4f-4a3b-a2c1-d0e9f8a7b6c5";

RequestScope scope(std::string_view job = kJob) {
  return {std::string(job), std::string(kProject), std::string(kPreview)};
}

// An ordered document keeps its members as typed here, which lets PrepareKeepsTheFirstGrant build
// a second text that differs in order alone.
nlohmann::ordered_json grant_json(const fs::path& checkout) {
  auto grant = nlohmann::ordered_json::parse(R"({
    "jobRef": "6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6",
    "projectId": "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b",
    "previewId": "9a8b7c6d-5e4f-4a3b-a2c1-d0e9f8a7b6c5",
    "attemptRef": null,
    "nativeGeneration": "11111111-2222-4333-8444-555555555555",
    "sidecarGeneration": "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee",
    "configurationDigest": "a5f00d4e5bf04c8c5c0a56b5614d9c8c14e54c63df71c24510159fd86b126655",
    "workspace": {"path": "/", "identity": {"deviceId": "1", "fileId": "2"},
                  "revision": "0123456789abcdef0123456789abcdef01234567"},
    "configuration": {"services": [{"name": "web", "image": "node:20", "build": null,
        "command": [], "environment": {}, "dependsOn": [], "healthCommand": [],
        "temporaryDirectories": []}], "endpoint": {"service": "web", "port": 3000}},
    "port": 41000, "approvedKeys": [], "metadataRevision": null, "timeoutMs": null})");
  // The path in the text is a placeholder, since the temporary directory is known at run time
  // only. Nothing creates the checkout here; a test that needs it on disk makes it itself.
  grant["workspace"]["path"] = checkout.string();
  return grant;
}

// Goes through text and the reader, so tests hold a grant as a caller would receive it. If the
// fixture stops being readable, value() throws and the test fails at once.
DockerGrant grant(const fs::path& checkout) {
  return DockerGrant::read(grant_json(checkout).dump()).value();
}

// lstat looks at the entry itself, so a link standing in for a directory would show its own mode.
// The mask drops the file type and keeps the permission and special bits: 040700 becomes 0700.
std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Records planted by hand need mode 0600, because result refuses one that its group can read. The
// mode left by the process umask may be wider than that.
void write_private(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Members are initialised in the order they are declared, so temp must stay first: the other two
// are built from its path. Neither root nor checkout exists on disk yet.
struct Registry : ::testing::Test {
  TempDir temp;
  fs::path root = root_of(temp.path());
  fs::path checkout = temp / "checkout";
};

TEST_F(Registry, RequestIsWrittenOnceAndMustAgreeLater) {
  auto job = request(root, scope());
  ASSERT_TRUE(job.has_value());
  // The job reference alone names the directory. The project and preview ids are found inside
  // request.json, which is why a request has to be compared with it.
  EXPECT_EQ(*job, root / kJob);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(*job), 0700u);
  const auto text = read_file(*job / "request.json");
  EXPECT_EQ(text, R"({"jobRef":"6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6",)"
                  R"("projectId":"0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b",)"
                  R"("previewId":"9a8b7c6d-5e4f-4a3b-a2c1-d0e9f8a7b6c5"})");

  // Repeating an equal request is no error: it returns the same path and leaves the text as it
  // was.
  EXPECT_EQ(request(root, scope()).value(), *job);
  EXPECT_EQ(read_file(*job / "request.json"), text);
  // The job reference is unchanged, so this leads to the same directory, where the stored
  // previewId disagrees.
  auto other = scope();
  other.previewId = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(request(root, other).error().kind(), Kind::EvidenceIncomplete);

  // The reference becomes a directory name, so one that climbs out of root must be refused before
  // anything is created.
  EXPECT_EQ(request(root, scope("../escape")).error().kind(), Kind::UnsafePath);
  EXPECT_FALSE(fs::exists(temp / "escape"));
  // The application data directory itself is never made here.
  EXPECT_FALSE(request(temp / "missing" / "preview-native", scope()).has_value());
}

TEST_F(Registry, RequestScopeReadsObjectOrArrayOnly) {
  EXPECT_EQ(RequestScope::read(R"(["a","b","c"])").value(), (RequestScope{"a", "b", "c"}));
  // In turn: a member missing, one unknown, one given twice, an array too short, and text after
  // the end of the object.
  for (const std::string_view text :
       {R"({"jobRef":"a","projectId":"b"})",
        R"({"jobRef":"a","projectId":"b","previewId":"c","x":1})",
        R"({"jobRef":"a","jobRef":"a","projectId":"b","previewId":"c"})", R"(["a","b"])",
        R"({"jobRef":"a","projectId":"b","previewId":"c"} x)"}) {
    auto read = RequestScope::read(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_NE(read.error().message.find("struct RequestScope"), std::string::npos) << text;
  }
}

TEST_F(Registry, PrepareKeepsTheFirstGrant) {
  const auto job = request(root, scope()).value();
  ASSERT_TRUE(prepare(job, grant(checkout)).has_value());
  EXPECT_EQ(mode_of(job / "payload"), 0700u);
  const auto stored = read_file(job / "scope.json");
  EXPECT_EQ(stored, grant(checkout).write().value());

  // The same grant with its members in another order.
  auto json = grant_json(checkout);
  // Setting port first fixes its place at the front. The loop assigns it again, but an ordered
  // object keeps the first position, so the other members follow in their old order.
  nlohmann::ordered_json reordered = nlohmann::ordered_json::object();
  reordered["port"] = json["port"];
  for (const auto& [name, value] : json.items())
    reordered[name] = value;
  EXPECT_TRUE(prepare(job, DockerGrant::read(reordered.dump()).value()).has_value());

  // Port 41001 against the stored 41000 is enough to disagree.
  auto changed = grant(checkout);
  changed.port = 41001;
  EXPECT_EQ(prepare(job, changed).error().kind(), Kind::EvidenceIncomplete);
  auto invalid = grant(checkout);
  invalid.port = 80;
  EXPECT_EQ(prepare(job, invalid).error().kind(), Kind::EvidenceIncomplete);
  // Neither refused grant may have touched the stored text.
  EXPECT_EQ(read_file(job / "scope.json"), stored);
}

TEST_F(Registry, IssuedOnceCancelledIdempotently) {
  const auto job = request(root, scope()).value();
  ASSERT_TRUE(issued(job).has_value());
  EXPECT_EQ(read_file(job / "issued.json"), read_file(job / "request.json"));
  // A second issue is an error, unlike a second cancel, so a job can be handed out once.
  EXPECT_EQ(issued(job).error().kind(), Kind::EvidenceIncomplete);

  ASSERT_TRUE(cancel(job).has_value());
  // The content would be the same after a rewrite, so the modification time is what shows that the
  // second cancel wrote nothing.
  const auto written = fs::last_write_time(job / "cancelled.json");
  ASSERT_TRUE(cancel(job).has_value());
  EXPECT_EQ(fs::last_write_time(job / "cancelled.json"), written);
  EXPECT_EQ(read_file(job / "cancelled.json"), read_file(job / "request.json"));

  EXPECT_FALSE(prelaunch_failed(job).value());
  ASSERT_TRUE(record_prelaunch_failure(job).has_value());
  // The whole record is one JSON string, quotes included.
  EXPECT_EQ(read_file(job / "prelaunch-failure.json"), R"("docker_unavailable")");
  EXPECT_TRUE(prelaunch_failed(job).value());
  // A second job is needed because the first already holds a valid failure record. An unknown
  // reason is reported as a fault and does not count as a failure before launch.
  const auto other = request(root, scope("00000000-0000-0000-0000-000000000000")).value();
  write_private(other / "prelaunch-failure.json", R"("daemon_gone")");
  EXPECT_EQ(prelaunch_failed(other).error().kind(), Kind::EvidenceIncomplete);
}

TEST_F(Registry, ResultPrefersRecovery) {
  const auto job = request(root, scope()).value();
  // The outer value says that the read worked, the inner one is empty: a job without a result is
  // no error.
  EXPECT_FALSE(result(job).value().has_value());
  const DockerEvent own{DockerEvent::Finished{"r", "failed", 1, false, true, "compose_failed"}};
  write_private(job / "result.json", own.write().value());
  EXPECT_EQ(result(job).value(), own);
  // result.json stays in place beside this record, so the next check shows which of the two wins.
  const DockerEvent recovered{
      DockerEvent::Finished{"r", "recovered", std::nullopt, true, true, std::nullopt}};
  write_private(job / "recovery-result.json", recovered.write().value());
  EXPECT_EQ(result(job).value(), recovered);
  // A record others could read is refused, not trusted.
  fs::permissions(job / "recovery-result.json", fs::perms::group_read, fs::perm_options::add);
  // The mode is now 0640. The private result.json is still there, yet result does not fall back to
  // it.
  EXPECT_EQ(result(job).error().kind(), Kind::UnsafePath);
}

TEST_F(Registry, PendingListsJobsUntilSettledAndGone) {
  const auto always = [](const fs::path&) -> std::expected<bool, SourceFault> { return true; };
  // No request has been made yet, so root does not exist; that counts as an empty list.
  EXPECT_TRUE(pending(root, always).value().empty());

  const auto job = request(root, scope()).value();
  const auto nil = request(root, scope("00000000-0000-0000-0000-000000000000")).value();
  // Neither name is a job reference, so both are passed over. The second differs from kJob in its
  // third group, 0c5e for 4c5e, whereas the all-zero reference above is accepted.
  fs::create_directory(root / "readme");
  fs::create_directory(root / "6f1c2b1e-3a4d-0c5e-8f60-718293a4b5c6");
  // The expected order goes by reference, not by creation: the zeros come before 6f1c although
  // that job was made second.
  EXPECT_EQ(pending(root, always).value(),
            (std::vector<RequestScope>{scope("00000000-0000-0000-0000-000000000000"), scope()}));

  // Confirmed, settled, but the checkout still exists: still pending.
  fs::create_directory(checkout);
  // The stored grant is what tells pending which checkout to look for.
  ASSERT_TRUE(prepare(job, grant(checkout)).has_value());
  const DockerEvent done{DockerEvent::Finished{"r", "stopped", 0, true, true, std::nullopt}};
  write_private(job / "result.json", done.write().value());
  EXPECT_EQ(pending(root, always).value().size(), 2u);
  fs::remove(checkout);
  EXPECT_EQ(pending(root, always).value(),
            (std::vector<RequestScope>{scope("00000000-0000-0000-0000-000000000000")}));

  // Ownership not settled, or its check failing, keeps or stops the listing.
  const auto unsettled = [](const fs::path&) -> std::expected<bool, SourceFault> { return false; };
  // The first job has a settled result and its checkout is gone, yet it is listed again as long as
  // the ownership check says no.
  EXPECT_EQ(pending(root, unsettled).value().size(), 2u);
  const auto failing = [](const fs::path&) -> std::expected<bool, SourceFault> {
    return std::unexpected(SourceFault(Kind::AccessDenied));
  };
  EXPECT_EQ(pending(root, failing).error().kind(), Kind::AccessDenied);

  // A request naming another job makes the whole listing fail.
  fs::remove(nil / "request.json");
  write_private(nil / "request.json", scope().write().value());
  EXPECT_EQ(pending(root, always).error().kind(), Kind::EvidenceIncomplete);
}

TEST_F(Registry, CrashBeforeTheFirstRecordIsSkippedThenRepaired) {
  const auto always = [](const fs::path&) -> std::expected<bool, SourceFault> { return true; };
  const auto job = request(root, scope()).value();
  // Rebuilds what a crash in the middle of the first write leaves: a job directory with half a
  // temporary file and no request.
  fs::remove(job / "request.json");
  write_private(job / ".tmpAbC123", "{\"jobRef\":");
  EXPECT_TRUE(pending(root, always).value().empty());

  // The leftover directory is taken over and the temporary file does not get in the way.
  EXPECT_EQ(request(root, scope()).value(), job);
  EXPECT_EQ(pending(root, always).value(), std::vector<RequestScope>{scope()});

  // A directory that holds later records but lost its request is not skipped.
  ASSERT_TRUE(prepare(job, grant(checkout)).has_value());
  // scope.json and payload remain, so this can't be taken for a crash before the first record.
  fs::remove(job / "request.json");
  EXPECT_EQ(pending(root, always).error().kind(), Kind::AccessDenied);
}

}  // namespace
}  // namespace caldermoss::previews::docker_registry

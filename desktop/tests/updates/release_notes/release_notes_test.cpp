// The release notes command as the page calls it, answered from the local update host.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/commands/update_commands.hpp"
#include "updates/discovery/check/discovery_check.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::updates::update_commands {
namespace {

using error::UpdateError;
using test_support::HttpsFixture;
using test_support::ScriptedReply;
using update_manager::AppUpdateManager;
namespace fixture = update_fixture;

// The base of all times in these tests. Clocks are written as offsets from it, and the documents
// run out 86400 seconds later.
constexpr std::uint64_t kIssued = 1'750'000'000;
// Must be the path of the notes address in the fixture's records, or the host would have no reply
// for the request and the request count would stay at zero.
constexpr const char* kNotesPath = "/releases/1.4.0/notes.md";
constexpr const char* kCommand = "get_app_update_release_notes";

// Joins a local HTTPS host, an update manager and an application with windows, then runs the
// command's binding directly. Tests put a discovery or a verified release into the manager's state
// first and use the digest they get back as the release id.
class ReleaseNotesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reply("GET", kNotesPath, 200, std::string(fixture::kNotes));
    // Older than the 1.4.0 of the records, so the usual case is a real update.
    manager = make_manager("1.3.9");
    platform::Builder builder;
    builder.manage(manager);
    app.emplace(builder.build(generated_context::create_context().value()).value());
    platform::WindowConfig settings;
    settings.label = "settings";
    ASSERT_TRUE(app->create_webview_window(settings));
  }

  std::shared_ptr<AppUpdateManager> make_manager(std::string version) {
    update_manager::ManagerOptions options;
    options.current_version = std::move(version);
    // Goes through the clock member at each reading, so a test can replace the clock after the
    // manager has been built.
    options.now = [this]() -> std::expected<std::uint64_t, UpdateError> { return clock(); };
    options.http = outside_http::Settings{host.ca_file()};
    // Sits between the two scripted delays: a reply after 800 milliseconds arrives in time, one
    // after 5000 does not.
    options.notes_deadline = std::chrono::milliseconds(2000);
    return AppUpdateManager::create(std::move(options));
  }

  // Both environments point at the local host, so its addresses are accepted whichever one a
  // record names.
  catalog_contracts::CatalogTrust trust() const {
    catalog_trust::BuiltIn hosts;
    hosts.staging_base = host.base_url();
    hosts.production_base = host.base_url();
    return catalog_trust::from_text(fixture::trust_configuration().dump(), hosts, true).value();
  }

  // The discovery the manager holds after a check; its digest is the release id.
  std::string discover(AppUpdateManager& target, const json::Value& record) {
    // The document passes the real check against the fixture's key, with a fixed time of its own.
    // Moving the now member later therefore affects the notes request and not this step.
    const auto checked = discovery_check::check_document(
        fixture::discovery_file(record), trust(),
        {{std::string(fixture::kDiscoveryKeyId), fixture::discovery_key().public_key_pem()}},
        target.options().current_version,
        [] { return std::expected<std::uint64_t, UpdateError>(kIssued + 10); });
    EXPECT_TRUE(checked) << error::code(checked.error());
    // The result goes straight into the manager's state, which skips a download of the discovery.
    // The lock ends with this function, before any notes are requested.
    auto state = target.lock();
    state.value()->discovery = checked->discovery;
    return checked->discovery.digest;
  }
  std::string discover() {
    return discover(*manager, fixture::discovery_record(host.base_url(), kIssued));
  }

  catalog::VerifiedRelease verified(std::string_view notes = fixture::kNotes) const {
    json::Value record = fixture::release_record(host.base_url(), true, kIssued, kIssued + 86400);
    // Digest and size follow the given notes, so a test can serve another body that still matches.
    // Both must be set before the catalog file is made, because the reference is built from that
    // file.
    record["notes"]["sha256"] = fixture::sha256(notes);
    record["notes"]["size"] = notes.size();
    const std::string file = fixture::catalog_file(record);
    return catalog::verify_catalog_authenticity(file,
                                                fixture::catalog_reference(host.base_url(), file),
                                                trust(), catalog::AppTarget::linux_x86_64)
        .value();
  }
  // Puts the release in the state as if it had just been verified. Its id is the catalog digest,
  // which differs from the digest of a discovery for the same version.
  std::string offer(const catalog::VerifiedRelease& release) {
    auto state = manager->lock();
    state.value()->release = release;
    return release.catalog_sha256();
  }

  std::string answer(std::string_view id, const char* window = "main") {
    return answer_with({{"input", {{"releaseId", std::string(id)}}}}, window);
  }
  // Runs the command at once on this thread and returns its reply as text, with errors marked by a
  // prefix. The resolver does nothing because the reply is taken from run_now.
  std::string answer_with(const nlohmann::ordered_json& args, const char* window = "main") {
    platform::InvokeMessage message;
    message.window_label = window;
    message.command = kCommand;
    message.payload = platform::Payload::json(args);
    command_binding::Call call(
        *app, platform::Invoke{
                  std::move(message), platform::Resolver(kCommand, [](bool, const auto&) {}), {}});
    for (const auto& binding : bindings()) {
      if (binding.name.value == kCommand) {
        const auto reply = command_binding::run_now(binding, call);
        return reply ? reply->dump() : "error " + reply.error().dump();
      }
    }
    return "unbound";
  }
  static std::string error_text(std::string_view text) {
    return "error " + json::Value(std::string(text)).dump();
  }
  // Tells whether a refusal came before the download or after it, which the error code alone does
  // not show.
  std::size_t notes_requests() const {
    std::size_t n = 0;
    for (const auto& r : host.requests())
      n += r.target == kNotesPath ? 1u : 0u;
    return n;
  }

  // Declared first so that it is destroyed last: the application and the manager, and the clock
  // that the manager reads, go before the host they talk to.
  HttpsFixture host;
  // Atomic because some tests load notes on another thread, where the manager reads the clock.
  std::atomic<std::uint64_t> now{kIssued + 100};
  std::function<std::uint64_t()> clock = [this] { return now.load(); };
  std::shared_ptr<AppUpdateManager> manager;
  std::optional<platform::App> app;
};

std::string notes_reply(const std::string& id, std::string_view markdown = fixture::kNotes) {
  return nlohmann::ordered_json{{"schemaVersion", 1},
                                {"releaseId", id},
                                {"version", "1.4.0"},
                                {"markdown", std::string(markdown)}}
      .dump();
}

TEST_F(ReleaseNotesCommand, AnswersTheDiscoveredReleaseFromTheUpdateHost) {
  const std::string id = discover();
  EXPECT_EQ(answer(id), notes_reply(id));
  EXPECT_EQ(notes_requests(), 1u);

  // Also for a release that is not newer than the running one.
  auto ahead = make_manager("1.5.0");
  const std::string ahead_id =
      discover(*ahead, fixture::discovery_record(host.base_url(), kIssued));
  // Asked of the second manager directly, since the application's command is bound to the first
  // one.
  EXPECT_EQ(ahead->notes(ahead_id).value().markdown, fixture::kNotes);
}

TEST_F(ReleaseNotesCommand, RefusesOtherWindowsAndMalformedIdentifiers) {
  const std::string id = discover();
  EXPECT_EQ(answer(id, "settings"), error_text("Updates are available in the main workspace."));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A')})
    EXPECT_EQ(answer(bad), error_text("UPDATE_PREPARATION_INVALID")) << bad;
  // The wrong window and the malformed ids were all turned away before any request went out.
  EXPECT_EQ(notes_requests(), 0u);

  // The input may also be an array holding its members in order. An object, by contrast, must have
  // exactly the known members.
  EXPECT_EQ(answer_with({{"input", nlohmann::ordered_json::array({id})}}), notes_reply(id));
  EXPECT_EQ(answer_with({{"input", {{"releaseId", id}, {"note", 1}}}}),
            error_text(platform::invalid_args_text(kCommand, "input", "unknown member \"note\"")));
  EXPECT_EQ(answer_with({{"input", nlohmann::ordered_json::object()}}),
            error_text(
                platform::invalid_args_text(kCommand, "input", "member \"releaseId\" is missing")));
  EXPECT_EQ(answer(std::string(64, 'e')), error_text("UPDATE_PREPARATION_INVALID"))
      << "no release of that id";
}

TEST_F(ReleaseNotesCommand, NotesMustMatchTheirReferenceAndWindow) {
  json::Value record = fixture::discovery_record(host.base_url(), kIssued);
  // One byte more than the host serves, so the download itself succeeds and the comparison with
  // the reference fails.
  record["targets"]["linux-x86_64"]["notes"]["size"] = fixture::kNotes.size() + 1;
  const std::string wrong_size = discover(*manager, record);
  EXPECT_EQ(answer(wrong_size), error_text("UPDATE_ARTIFACT_INVALID"));

  const std::string id = discover();
  // A time before the discovery was issued counts as expired too, and is refused without a
  // request.
  now = kIssued - 1;
  EXPECT_EQ(answer(id), error_text("UPDATE_EXPIRED"));
  // A discovery that expires while its notes download.
  now = kIssued + 86399;
  // The first reading is one second before the end and later ones are exactly at it, so the
  // discovery expires between the check before the download and the one after. The count sits
  // behind a pointer so that the lambda can change it without being mutable.
  clock = [this, calls = std::make_shared<int>(0)] {
    return ++*calls == 1 ? now.load() : kIssued + 86400;
  };
  EXPECT_EQ(answer(id), error_text("UPDATE_EXPIRED"));
  // One request came from the wrong size and one from the expiry during the download; the clock
  // set before the issue time made none.
  EXPECT_EQ(notes_requests(), 2u) << "refused after the download";
}

TEST_F(ReleaseNotesCommand, TheVerifiedReleaseAnswersOnceItIsHeld) {
  const std::string discovered = discover();
  const std::string id = offer(verified());
  EXPECT_EQ(answer(id), notes_reply(id));
  // The discovery is still in the state, but a held release takes its place and the discovery's id
  // no longer gets an answer.
  EXPECT_EQ(answer(discovered), error_text("UPDATE_PREPARATION_INVALID"));

  // 262144 bytes is 256 KiB, the largest size these tests expect to be accepted.
  const std::string largest(262144, 'n');
  host.reply("GET", kNotesPath, 200, largest);
  const std::string large_id = offer(verified(largest));
  EXPECT_EQ(answer(large_id), notes_reply(large_id, largest));
  ScriptedReply over;
  over.body = largest + "n";
  // A chunked reply announces no length, so the extra byte can be noticed only while the body is
  // being read.
  over.chunked = true;
  host.reply("GET", kNotesPath, over);
  EXPECT_EQ(answer(large_id), error_text("UPDATE_ARTIFACT_INVALID"));

  ScriptedReply slow;
  slow.body = std::string(fixture::kNotes);
  slow.delay = std::chrono::milliseconds(5000);
  host.reply("GET", kNotesPath, slow);
  // The held release still describes the large notes, so one that matches the normal body is
  // offered again before the deadline is tested.
  const std::string slow_id = offer(verified());
  EXPECT_EQ(answer(slow_id), error_text("UPDATE_DEADLINE_EXCEEDED"));
}

TEST_F(ReleaseNotesCommand, OneCatalogLoadAtATime) {
  ScriptedReply slow;
  slow.body = std::string(fixture::kNotes);
  // Long enough for a second call to arrive during the load, and short enough to stay within the
  // deadline of 2000 milliseconds.
  slow.delay = std::chrono::milliseconds(800);
  host.reply("GET", kNotesPath, slow);
  const std::string id = offer(verified());
  auto first = std::async(std::launch::async, [&] { return manager->notes(id); });
  // Once the host has seen the request, the first load surely holds the reservation. Calling
  // earlier would be a race over which of the two gets it.
  ASSERT_TRUE(
      test_support::eventually([&] { return notes_requests() == 1; }, std::chrono::seconds(10)));
  // Refused at once and not queued, and it sends no request of its own.
  EXPECT_EQ(manager->notes(id).error(), UpdateError::unavailable);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(manager->notes(id)) << "the reservation ended with its load";

  // The release on offer changes while its notes load.
  auto replaced = std::async(std::launch::async, [&] { return manager->notes(id); });
  // The third request is this load: the first load made one, the call after it made one, and the
  // refused call made none.
  ASSERT_TRUE(
      test_support::eventually([&] { return notes_requests() == 3; }, std::chrono::seconds(10)));
  json::Value other = fixture::release_record(host.base_url(), true, kIssued, kIssued + 86400);
  // Another updater digest changes the catalog file and with it the release id, while the version
  // and the notes stay the same.
  other["targets"]["linux-x86_64"]["updater"]["sha256"] = std::string(64, '9');
  const std::string file = fixture::catalog_file(other);
  // This takes the manager's lock while the notes are still on their way, so the load may not hold
  // that lock during its download.
  offer(catalog::verify_catalog_authenticity(file,
                                             fixture::catalog_reference(host.base_url(), file),
                                             trust(), catalog::AppTarget::linux_x86_64)
            .value());
  ASSERT_EQ(replaced.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The notes arrived whole, but the id they were asked for is no longer the one on offer, so the
  // result is dropped.
  EXPECT_EQ(replaced.get().error(), UpdateError::preparation_invalid);
}

}  // namespace
}  // namespace caldermoss::updates::update_commands

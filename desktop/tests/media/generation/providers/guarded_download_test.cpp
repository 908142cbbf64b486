#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "async_runtime/clock.hpp"
#include "https_fixture/https_fixture.hpp"
#include "media/generation/providers/together/http/together_http.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::media_generation::together_http {
namespace {

using test_support::HttpsFixture;
using test_support::ScriptedReply;
using namespace std::string_literals;

class MemoryWriter final : public OutputWriter {
 public:
  explicit MemoryWriter(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t room() const override { return limit_ - bytes.size(); }
  std::expected<void, MediaFailure> write(std::string_view chunk) override {
    if (chunk.size() > room())
      return std::unexpected(MediaFailure(FailureCode::output_too_large));
    bytes.append(chunk);
    return {};
  }
  std::string bytes;

 private:
  std::uint64_t limit_;
};

std::uint16_t port_of(const HttpsFixture& fixture) {
  const std::string base = fixture.base_url();
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// The fixture answers as "localhost" on its own port; its certificate names localhost.
Settings settings_for(const HttpsFixture& fixture, bool allowance = true) {
  Settings s;
  s.http.extra_ca_file = fixture.ca_file();
  s.allow_loopback_for_tests = allowance;
  s.resolver = [port = port_of(fixture)](const std::string& host) -> std::vector<Address> {
    if (host == "localhost")
      return {Address{"127.0.0.1", port}};
    return {};
  };
  return s;
}

ScriptedReply video(std::string body, std::string type = "video/mp4") {
  ScriptedReply r;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

ScriptedReply redirect(std::string location) {
  ScriptedReply r;
  r.status = 302;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

TEST(GuardedUrl, AcceptsOnlyPlainHttpsHostNames) {
  const std::string long_path(kMaxUrlBytes, 'a');
  const struct {
    std::string url;
    bool accepted;
  } cases[] = {
      {"https://cdn.example.com/v.mp4?sig=1", true},
      {"https://cdn.example.com:443/v.mp4", true},  // the default port is no port
      {"http://cdn.example.com/v.mp4", false},
      {"https://user@cdn.example.com/v.mp4", false},
      {"https://user:secret@cdn.example.com/v.mp4", false},
      {"https://cdn.example.com:8443/v.mp4", false},
      {"https://cdn.example.com/v.mp4#t=1", false},
      {"https://192.0.2.1/v.mp4", false},
      {"https://[2001:4860::1]/v.mp4", false},
      {"https://0x7f.1/v.mp4", false},  // an IPv4 literal in another spelling
      {"https://cdn.example.com/" + long_path, false},
      {"/v.mp4", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto result = validate_url(c.url);
    EXPECT_EQ(result.has_value(), c.accepted) << c.url.substr(0, 80);
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error().code, FailureCode::download_failed);
    }
  }
}

TEST(GuardedUrl, PublicAddressesOnly) {
  const struct {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"0.1.2.3", false},
      {"10.0.0.5", false},
      {"100.64.0.1", false},
      {"100.128.0.1", true},
      {"127.0.0.1", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.0.2.1", false},
      {"192.0.255.255", false},
      {"192.88.99.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700::1111", true},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"2001::1", false},
      {"2001:1ff::1", false},
      {"2001:200::1", true},
      {"2001:db8::1", false},
      {"2002::1", false},
      {"3fff::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"not an address", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(public_ip(c.ip), c.is_public) << c.ip;
}

TEST(GuardedClient, RefusesHostsThatReachPrivateAddresses) {
  const struct {
    std::vector<Address> found;
    bool allowance;
    bool accepted;
  } cases[] = {
      {{{"8.8.8.8"}}, false, true},
      {{{"10.0.0.5"}}, false, false},
      {{{"8.8.8.8"}, {"192.168.0.2"}}, false, false},  // one bad address spoils the lot
      {{}, false, false},
      {{{"127.0.0.1"}}, false, false},
      {{{"127.0.0.1"}}, true, true},
      {{{"127.0.0.2"}}, true, false},  // the allowance is for the one fixture address
  };
  const auto url = validate_url("https://media.example.com/v.mp4");
  ASSERT_TRUE(url);
  for (const auto& c : cases) {
    Settings s;
    s.allow_loopback_for_tests = c.allowance;
    s.resolver = [&](const std::string&) { return c.found; };
    const auto planned = client(s, *url, {});
    EXPECT_EQ(planned.has_value(), c.accepted) << c.found.size();
    if (!planned) {
      EXPECT_EQ(planned.error().code, FailureCode::download_failed);
    }
  }
}

TEST(GuardedClient, PinsTheConnectionToTheJudgedAddresses) {
  Settings s;
  s.resolver = [](const std::string&) {
    return std::vector<Address>{{"8.8.8.8"}, {"2606:4700::1111"}};
  };
  const auto planned = client(s, *validate_url("https://media.example.com/v.mp4"), {});
  ASSERT_TRUE(planned);
  const auto request = planned->request(outside_http::Method::get, "https://media.example.com/v");
  EXPECT_EQ(request.resolve,
            std::vector<std::string>{"media.example.com:443:8.8.8.8,[2606:4700::1111]"});
  EXPECT_TRUE(request.connect_to.empty());
}

TEST(GuardedClient, ASlowLookupEndsAtItsLimitAndACancelEndsItAtOnce) {
  // Shared with the lookups, which outlive the calls that gave up on them; let go however the
  // test ends, since the process waits for them.
  auto release = std::make_shared<std::latch>(1);
  struct Release {
    std::shared_ptr<std::latch> latch;
    ~Release() { latch->count_down(); }
  } release_at_end{release};
  async_runtime::ManualClock clock;
  Settings s;
  s.clock = &clock;
  s.resolver = [release](const std::string&) {
    release->wait();
    return std::vector<Address>{{"8.8.8.8"}};
  };
  const auto url = *validate_url("https://media.example.com/v.mp4");

  std::expected<Client, MediaFailure> slow = std::unexpected(MediaFailure(FailureCode::timeout));
  std::thread waiting([&] { slow = client(s, url, {}); });
  clock.wait_for_waiters(1);
  clock.advance(std::chrono::seconds(14));
  EXPECT_EQ(clock.waiters(), 1u);
  clock.advance(std::chrono::seconds(1));
  waiting.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, FailureCode::download_failed);

  std::stop_source cancel;
  std::expected<Client, MediaFailure> canceled =
      std::unexpected(MediaFailure(FailureCode::timeout));
  std::thread waiting_again([&] { canceled = client(s, url, cancel.get_token()); });
  clock.wait_for_waiters(1);
  cancel.request_stop();
  waiting_again.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().code, FailureCode::canceled);
}

TEST(GuardedDownload, StreamsTheVideoThroughFiveRedirects) {
  HttpsFixture fixture;
  fixture.reply("GET", "/hop0", redirect("https://localhost/hop1"));
  fixture.reply("GET", "/hop1", redirect("/hop2"));
  fixture.reply("GET", "/hop2", redirect("hop3"));
  fixture.reply("GET", "/hop3", redirect("//localhost/hop4"));
  fixture.reply("GET", "/hop4", redirect("https://localhost/final?sig=1"));
  fixture.reply("GET", "/final?sig=1", video("\0\0\0 ftypisom-video"s, "video/mp4; codecs=avc1"));
  MemoryWriter writer(1024);
  const auto done = download(settings_for(fixture), "https://localhost/hop0", writer, {});
  ASSERT_TRUE(done) << static_cast<int>(done.error().code);
  EXPECT_EQ(writer.bytes, "\0\0\0 ftypisom-video"s);
  for (const auto& r : fixture.requests())
    EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.target;

  fixture.reply("GET", "/hop5", redirect("/hop0"));
  MemoryWriter second(1024);
  const auto six = download(settings_for(fixture), "https://localhost/hop5", second, {});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().code, FailureCode::download_failed);
}

TEST(GuardedDownload, RefusalsLeaveTheirCode) {
  HttpsFixture fixture;
  fixture.reply("GET", "/page", video("<html></html>", "text/html"));
  fixture.reply("GET", "/untyped", video("bytes", ""));
  fixture.reply("GET", "/big", video(std::string(2048, 'v')));
  ScriptedReply streamed = video(std::string(2048, 'v'));
  streamed.chunked = true;
  fixture.reply("GET", "/streamed", streamed);
  fixture.reply("GET", "/gone", 404, "{}");
  fixture.reply("GET", "/to-literal", redirect("https://192.0.2.1/v.mp4"));
  fixture.reply("GET", "/to-port", redirect("https://localhost:8443/v.mp4"));
  fixture.reply("GET", "/no-location", 302, "");
  fixture.reply("GET", "/octets", video("abc", "application/octet-stream"));

  const struct {
    const char* path;
    FailureCode code;
  } cases[] = {
      {"/page", FailureCode::output_invalid},     {"/untyped", FailureCode::output_invalid},
      {"/big", FailureCode::output_too_large},    {"/streamed", FailureCode::output_too_large},
      {"/gone", FailureCode::download_failed},    {"/to-literal", FailureCode::download_failed},
      {"/to-port", FailureCode::download_failed}, {"/no-location", FailureCode::download_failed},
  };
  for (const auto& c : cases) {
    MemoryWriter writer(1024);
    const auto done =
        download(settings_for(fixture), std::string("https://localhost") + c.path, writer, {});
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().code, c.code) << c.path;
    if (std::string(c.path) == "/big") {
      EXPECT_TRUE(writer.bytes.empty()) << "a declared length over the room reads nothing";
    }
  }
  MemoryWriter octets(1024);
  EXPECT_TRUE(download(settings_for(fixture), "https://localhost/octets", octets, {}));
}

TEST(GuardedDownload, WithoutTheTestAllowanceTheLocalHostIsRefused) {
  HttpsFixture fixture;
  fixture.reply("GET", "/v.mp4", video("\0\0\0 ftypisom"s));
  MemoryWriter writer(1024);
  const auto local = download(settings_for(fixture, false), "https://localhost/v.mp4", writer, {});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().code, FailureCode::download_failed);
  // The fixture's own address is an IP literal with a port: refused before any lookup.
  const auto direct = download(settings_for(fixture), fixture.base_url() + "/v.mp4", writer, {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code, FailureCode::download_failed);
  EXPECT_TRUE(fixture.requests().empty());
}

TEST(GuardedDownload, TestBuildsReachTheFakesThroughTheHostsOverride) {
  HttpsFixture fixture;
  fixture.reply("GET", "/v.mp4", video("\0\0\0 ftypisom"s));
  test_support::TempDir dir;
  const auto file = dir / "hosts.json";
  test_support::write_file(file, R"({"allowLoopback":true,"hosts":{"localhost":)" +
                                     std::to_string(port_of(fixture)) + "}}");
  ::setenv(std::string(kTestHostsVariable).c_str(), file.c_str(), 1);
  outside_http::Settings http;
  http.extra_ca_file = fixture.ca_file();
  const auto settings = settings_from_environment(http);
  ::unsetenv(std::string(kTestHostsVariable).c_str());
  MemoryWriter writer(1024);
  EXPECT_TRUE(download(settings, "https://localhost/v.mp4", writer, {}));
  EXPECT_EQ(writer.bytes.size(), 12u);
  // Other names still go to the system's resolver, and from there nowhere local.
  EXPECT_FALSE(download(settings, "https://name.invalid/v.mp4", writer, {}));
}

TEST(GuardedDownload, ACancelEndsAStalledDownload) {
  HttpsFixture fixture;
  ScriptedReply stalled = video("\0\0\0 ftypisom"s);
  stalled.delay = std::chrono::seconds(30);
  fixture.reply("GET", "/slow", stalled);
  std::stop_source cancel;
  std::thread canceller([&] {
    test_support::eventually([&] { return !fixture.requests().empty(); }, std::chrono::seconds(10));
    cancel.request_stop();
  });
  MemoryWriter writer(1024);
  const auto started = std::chrono::steady_clock::now();
  const auto done =
      download(settings_for(fixture), "https://localhost/slow", writer, cancel.get_token());
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, FailureCode::canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace caldermoss::media_generation::together_http

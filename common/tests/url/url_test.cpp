#include "url/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace caldermoss::url {
namespace {

nlohmann::json load_corpus() {
  std::ifstream in(CALDERMOSS_SOURCE_DIR "/common/tests/url/corpus.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::string port_text(const Url& url) {
  return url.port ? std::to_string(*url.port) : std::string();
}

std::string prefixed(char mark, const std::optional<std::string>& part) {
  return part && !part->empty() ? mark + *part : std::string();
}

// Each case is what Node's URL made of the input; the module must agree wherever it answers.
TEST(Url, AgreesWithNodeOnTheCorpus) {
  const auto corpus = load_corpus();
  ASSERT_TRUE(corpus.is_array());
  ASSERT_FALSE(corpus.empty());
  for (const auto& expected : corpus) {
    const auto input = expected.at("input").get<std::string>();
    SCOPED_TRACE(input);
    const auto parsed = parse(input);
    const bool node_ok = expected.at("ok").get<bool>();
    if (!parsed) {
      switch (parsed.error()) {
        case UrlError::invalid:
          EXPECT_FALSE(node_ok) << "node: " << expected.value("href", "");
          break;
        case UrlError::unsupported_scheme:
          if (node_ok) {
            const auto protocol = expected.at("protocol").get<std::string>();
            EXPECT_NE(protocol, "http:");
            EXPECT_NE(protocol, "https:");
          }
          break;
        case UrlError::unsupported_host:
          break;
      }
      continue;
    }
    ASSERT_TRUE(node_ok) << "module: " << serialize(*parsed);
    EXPECT_EQ(serialize(*parsed), expected.at("href").get<std::string>());
    EXPECT_EQ(parsed->scheme + ":", expected.at("protocol").get<std::string>());
    EXPECT_EQ(parsed->username, expected.at("username").get<std::string>());
    EXPECT_EQ(parsed->password, expected.at("password").get<std::string>());
    EXPECT_EQ(parsed->host, expected.at("hostname").get<std::string>());
    EXPECT_EQ(port_text(*parsed), expected.at("port").get<std::string>());
    EXPECT_EQ(parsed->path, expected.at("pathname").get<std::string>());
    EXPECT_EQ(prefixed('?', parsed->query), expected.at("search").get<std::string>());
    EXPECT_EQ(prefixed('#', parsed->fragment), expected.at("hash").get<std::string>());
  }
}

// What callers judge links by: the kind of host and the port in effect.
TEST(Url, HostKindAndEffectivePort) {
  struct Case {
    std::string input;
    HostKind kind;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {" HTTPS://Example.TEST/keys ", HostKind::domain, "example.test", 443},
      {"http://0x7f.1:8080/", HostKind::ipv4, "127.0.0.1", 8080},
      {"http://[0:0::1]:80/", HostKind::ipv6, "[::1]", 80},
      {"https://b%C3%BCcher.example/", HostKind::domain, "xn--bcher-kva.example", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse(c.input);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->host_kind, c.kind);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->effective_port(), c.port);
  }
}

TEST(Url, RefusesWhatItDoesNotMap) {
  struct Case {
    std::string input;
    UrlError error;
  };
  const std::vector<Case> cases = {
      {"ftp://example.test/", UrlError::unsupported_scheme},
      {"javascript:alert(1)", UrlError::unsupported_scheme},
      {"http://日本.jp/", UrlError::unsupported_host},
      {"http://a\u00adb.test/", UrlError::unsupported_host},
      {"/relative", UrlError::invalid},
      {"http://ex\xC3/", UrlError::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse(c.input);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(Url, FormEncodingKeepsOneValueOneValue) {
  EXPECT_EQ(form_urlencode("a b&c#d=e*f-g.h_i~/é"), "a+b%26c%23d%3De*f-g.h_i%7E%2F%C3%A9");
}

}  // namespace
}  // namespace caldermoss::url

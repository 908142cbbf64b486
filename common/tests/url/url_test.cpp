/*
 * Compares the url module with recorded results and with hand-written tables. The corpus test
 * sends each input through parse(), checks every part against the recorded one, then writes the
 * URL with serialize() and parses it again. The other tests fix the host kind and effective port,
 * the error for each sort of refusal, the local path taken from a file URL, and form encoding. The
 * loops name their input with SCOPED_TRACE, so a failure shows which row it came from.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace caldermoss::url {
namespace {

// The path is built on a compile-time source directory, so the test does not depend on where it is
// run. If the file cannot be opened the text stays empty and the JSON parser throws, which fails
// the test.
nlohmann::json load_corpus() {
  std::ifstream in(CALDERMOSS_SOURCE_DIR "/common/tests/url/corpus.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// The corpus writes a missing port as an empty string.
std::string port_text(const Url& url) {
  return url.port ? std::to_string(*url.port) : std::string();
}

// The corpus gives an empty search or hash both for a missing part and for one that is present but
// empty, so both become "" here. A query of "v=1" becomes "?v=1".
std::string prefixed(char mark, const std::optional<std::string>& part) {
  return part && !part->empty() ? mark + *part : std::string();
}

// Each case is what Node's URL made of the input; the module must agree, and what it writes must
// read back as the same URL. Cases marked as departures are names Node accepts against UTS #46.
TEST(Url, AgreesWithNodeOnTheCorpus) {
  const auto corpus = load_corpus();
  ASSERT_TRUE(corpus.is_array());
  // An empty array would let the loop below pass without checking anything.
  ASSERT_FALSE(corpus.empty());
  for (const auto& expected : corpus) {
    const auto input = expected.at("input").get<std::string>();
    SCOPED_TRACE(input);
    const auto parsed = parse(input);
    const bool node_ok = expected.at("ok").get<bool>();
    if (!parsed) {
      // A refusal agrees with Node in two ways only. Either Node took the input and its scheme is
      // neither http nor https, or both refused it and the error is `invalid`.
      if (parsed.error() == UrlError::unsupported_scheme && node_ok) {
        const auto protocol = expected.at("protocol").get<std::string>();
        EXPECT_NE(protocol, "http:");
        EXPECT_NE(protocol, "https:");
      } else {
        EXPECT_EQ(parsed.error(), UrlError::invalid);
        EXPECT_FALSE(node_ok) << "node: " << expected.value("href", "");
      }
      continue;
    }
    // Stops here on a row that Node refused, since at() throws on a key the row does not have.
    ASSERT_TRUE(node_ok) << "module: " << serialize(*parsed);
    const auto href = serialize(*parsed);
    EXPECT_EQ(href, expected.at("href").get<std::string>());
    // The module keeps the scheme without its colon, and Node's protocol includes it.
    EXPECT_EQ(parsed->scheme + ":", expected.at("protocol").get<std::string>());
    EXPECT_EQ(parsed->username, expected.at("username").get<std::string>());
    EXPECT_EQ(parsed->password, expected.at("password").get<std::string>());
    EXPECT_EQ(parsed->host, expected.at("hostname").get<std::string>());
    EXPECT_EQ(port_text(*parsed), expected.at("port").get<std::string>());
    EXPECT_EQ(parsed->path, expected.at("pathname").get<std::string>());
    EXPECT_EQ(prefixed('?', parsed->query), expected.at("search").get<std::string>());
    EXPECT_EQ(prefixed('#', parsed->fragment), expected.at("hash").get<std::string>());
    // Comparing the parsed values, not the texts, checks that serialize() lost no part that
    // parse() tells apart.
    const auto again = parse(href);
    ASSERT_TRUE(again.has_value()) << "written as " << href;
    EXPECT_EQ(*again, *parsed);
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
  // The first row covers trimmed spaces, lower-casing and the default port 443. In "0x7f.1" the
  // first part is hexadecimal 127 and the last fills the three remaining bytes, giving 127.0.0.1.
  // The last row spells the same address in full-width digits, which must be mapped to ASCII
  // before the host is judged to be an IPv4 address.
  const std::vector<Case> cases = {
      {" HTTPS://Example.TEST/keys ", HostKind::domain, "example.test", 443},
      {"http://0x7f.1:8080/", HostKind::ipv4, "127.0.0.1", 8080},
      {"http://[0:0::1]:80/", HostKind::ipv6, "[::1]", 80},
      {"https://b%C3%BCcher.example/", HostKind::domain, "xn--bcher-kva.example", 443},
      {"http://\uff11\uff12\uff17.\uff10.\uff10.\uff11/", HostKind::ipv4, "127.0.0.1", 80},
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

// Text with a scheme other than the supported ones gets its own error. "/relative" has no scheme
// and there is no base to resolve it against. In the last row the byte C3 opens a two-byte UTF-8
// sequence that the slash does not continue.
TEST(Url, RefusesOtherSchemesAndWhatIsNoURL) {
  struct Case {
    std::string input;
    UrlError error;
  };
  const std::vector<Case> cases = {
      {"ftp://example.test/", UrlError::unsupported_scheme},
      {"javascript:alert(1)", UrlError::unsupported_scheme},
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

TEST(Url, AFileUrlNamesALocalPath) {
  struct Case {
    std::string input;
    std::expected<std::string, UrlError> path;
  };
  // Lets a row hold an error where the others hold a plain string, which converts to the success
  // value.
  const auto refused = [](UrlError e) { return std::unexpected(e); };
  const std::vector<Case> cases = {
      {"file:///tmp/a%20b.md", "/tmp/a b.md"},
      {"file://localhost/tmp/x.md", "/tmp/x.md"},
      {" FILE://LocalHost/tmp/%C3%A9/../x%2Emd", "/tmp/x.md"},
      {"file:/tmp/\u00e9 x.md", "/tmp/\u00e9 x.md"},
      {"file://", "/"},
      {"file://example.test/tmp/x.md", refused(UrlError::not_local)},
      {"file://127.0.0.1/tmp/x.md", refused(UrlError::not_local)},
      {"file://localhost./tmp/x.md", refused(UrlError::not_local)},
      {"file:///tmp/x.md?v=1", refused(UrlError::not_local)},
      {"file:///tmp/x.md#top", refused(UrlError::not_local)},
      {"file:///tmp/a%00b.md", refused(UrlError::not_local)},
      {"file://u@localhost/tmp/x.md", refused(UrlError::invalid)},
      {"file://localhost:80/tmp/x.md", refused(UrlError::invalid)},
      {"https://example.test/x.md", refused(UrlError::unsupported_scheme)},
      {"/tmp/x.md", refused(UrlError::invalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(file_path(c.input), c.path);
  }
}

// The separators & and = must be escaped, or one value would read as several fields. A space
// becomes a plus, the characters * - . _ stay, ~ is escaped, and é becomes its two UTF-8 bytes,
// %C3%A9.
TEST(Url, FormEncodingKeepsOneValueOneValue) {
  EXPECT_EQ(form_urlencode("a b&c#d=e*f-g.h_i~/é"), "a+b%26c%23d%3De*f-g.h_i%7E%2F%C3%A9");
}

}  // namespace
}  // namespace caldermoss::url

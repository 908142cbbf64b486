// The records and rules of MCP connections that need no agent service: credential values and
// envelopes, renewal grants, program names and references, event lines, sign-in addresses,
// request shapes, identifiers, cleanup records and documentation links.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/mcp/broker/broker.hpp"
#include "agents/mcp/cleanup/cleanup.hpp"
#include "agents/mcp/credentials/credentials.hpp"
#include "agents/mcp/documentation/documentation.hpp"
#include "agents/mcp/executable/executable.hpp"
#include "agents/mcp/native_events/native_events.hpp"
#include "agents/mcp/oauth/oauth.hpp"
#include "agents/mcp/renewal/renewal.hpp"
#include "agents/mcp/requests/requests.hpp"
#include "async_runtime/runtime.hpp"
#include "digest/digest.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::mcp_connections {
namespace {

using credentials::Values;
using nlohmann::ordered_json;

// Checks the readers, writers and rules that work on plain values, with no service behind them.
// Most tests follow one pattern: a form that passes, then variants that each differ from it in one
// respect, so a failure points to a single rule. The text of a refusal is compared where callers
// would show it, and written records are compared as whole strings, which also fixes their member
// order. Two small helpers build the inputs: one turns name and value pairs into secret values,
// the other parses JSON text. Limits are mostly tested on both sides, with the largest accepted
// size and the first refused one.
Values values(std::initializer_list<std::pair<std::string, std::string>> entries) {
  Values out;
  for (const auto& [name, value] : entries)
    out.insert_or_assign(name, secret::SecretString::copy_of(value));
  return out;
}

// Takes the parse result without a check, so the text must be valid JSON. The refusals tested
// through it are therefore about shape, not syntax.
json::Value value_of(std::string_view text) {
  return *json::parse(text);
}

TEST(CredentialValues, CountNamesAndValuesAreBounded) {
  Values thirty_two;
  // Both limits are reached at once: 32 entries, v0 to v31, of 64,000 bytes each. That is
  // 2,048,000 bytes in all, so no smaller limit on the total applies.
  for (int i = 0; i < 32; ++i)
    thirty_two.emplace("v" + std::to_string(i),
                       secret::SecretString::copy_of(std::string(64000, 'x')));
  EXPECT_TRUE(credentials::validate_values(thirty_two));
  Values thirty_three = credentials::clone(thirty_two);
  // Names start at v0, so v32 is the 33rd entry. Its value is one byte long, which leaves the
  // count as the only thing wrong.
  thirty_three.emplace("v32", secret::SecretString::copy_of("x"));

  std::vector<std::pair<const char*, Values>> refused;
  refused.emplace_back("no entry", Values{});
  refused.emplace_back("33 entries", std::move(thirty_three));
  refused.emplace_back("129-byte name", values({{std::string(129, 'n'), "x"}}));
  refused.emplace_back("empty name", values({{"", "x"}}));
  refused.emplace_back("full stop", values({{"api.token", "x"}}));
  refused.emplace_back("space", values({{"api token", "x"}}));
  // One byte more than the values accepted above.
  refused.emplace_back("64,001 bytes", values({{"token", std::string(64001, 'x')}}));
  refused.emplace_back("empty value", values({{"token", ""}}));
  // The length 3 is given explicitly. Built from the bare literal, the string would end at the NUL
  // and hold just "a", which is a valid value.
  refused.emplace_back("NUL", values({{"token", std::string("a\0b", 3)}}));
  for (const auto& [why, set] : refused) {
    auto checked = credentials::validate_values(set);
    ASSERT_FALSE(checked) << why;
    EXPECT_EQ(checked.error(), "Enter valid named connection credentials.") << why;
  }
  // A name needs no letter or digit: underscore and hyphen are enough.
  EXPECT_TRUE(credentials::validate_values(values({{"_-", "x"}})));
}

TEST(CredentialEnvelope, WritesValuesByNameAndReadsOnlyItsOwnShape) {
  // The members come in another order than they are written, with "b" before "a", and one value
  // holds an escaped quote. The output below has a fixed member order, the values sorted by name
  // and the quote escaped again.
  auto read = credentials::read_envelope(
      R"({"values":{"b":"2","a":"1\"q"},"credentialRevision":7,"endpoint":"https://e.test/mcp"})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->credential_revision, 7);
  const secret::SecretBuffer written = credentials::write_envelope(*read);
  EXPECT_EQ(
      written.reveal(),
      R"({"endpoint":"https://e.test/mcp","credentialRevision":7,"values":{"a":"1\"q","b":"2"}})");

  // A value name given twice keeps its last value.
  auto repeated = credentials::read_envelope(
      R"({"endpoint":"e","credentialRevision":1,"values":{"a":"1","a":"2"}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->values.at("a").reveal(), "2");

  // A repeated top-level member is refused, although a repeated value name is not.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. The last text is
  // a complete envelope followed by a second object.
  for (const char* text : {
           R"({"endpoint":"e","credentialRevision":1,"values":{},"extra":1})",
           R"({"endpoint":"e","credentialRevision":1})",
           R"({"endpoint":"e","endpoint":"f","credentialRevision":1,"values":{}})",
           R"({"endpoint":"e","credentialRevision":1.5,"values":{}})",
           R"({"endpoint":"e","credentialRevision":9223372036854775808,"values":{}})",
           R"({"endpoint":"e","credentialRevision":1,"values":{"a":1}})",
           R"({"endpoint":"e","credentialRevision":1,"values":{}} {})",
       }) {
    EXPECT_FALSE(credentials::read_envelope(text)) << text;
  }
}

TEST(RenewalGrant, OnlyTheTokenItsExpiryAndItsTimeMayChange) {
  // A complete grant of five entries. The token, its expiry and the time it was obtained may
  // change; the issuer and the resource must stay.
  const Values stored = values({{"oauth_tokens", R"({"access_token":"old"})"},
                                {"oauth_expires_at", "1"},
                                {"oauth_obtained_at", "1"},
                                {"oauth_issuer", "https://issuer.test"},
                                {"oauth_resource", "https://mcp.test"}});
  // Changes exactly one entry of the stored grant: a value replaces or adds it, and nullopt
  // removes it.
  const auto renewed_with = [&](std::string name, std::optional<std::string> value) {
    Values renewed = credentials::clone(stored);
    if (value)
      renewed.insert_or_assign(name, secret::SecretString::copy_of(*value));
    else
      renewed.erase(name);
    return renewed;
  };
  struct Case {
    const char* why;
    Values renewed;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"new token", renewed_with("oauth_tokens", R"({"access_token":"new"})"), true});
  cases.push_back({"new expiry", renewed_with("oauth_expires_at", "2"), true});
  cases.push_back({"new receipt time", renewed_with("oauth_obtained_at", "2"), true});
  cases.push_back({"other issuer", renewed_with("oauth_issuer", "https://evil.test"), false});
  // "scope" is not among the stored entries, so a renewal cannot widen the set of names.
  cases.push_back({"added entry", renewed_with("scope", "all"), false});
  cases.push_back({"dropped entry", renewed_with("oauth_resource", std::nullopt), false});
  // The token may change but its form is checked too: it must be JSON whose access_token is
  // non-empty text.
  cases.push_back({"token not JSON", renewed_with("oauth_tokens", "new"), false});
  cases.push_back({"empty token", renewed_with("oauth_tokens", R"({"access_token":""})"), false});
  cases.push_back({"token not text", renewed_with("oauth_tokens", R"({"access_token":5})"), false});
  for (const auto& c : cases)
    EXPECT_EQ(credentials::renewal_preserves_grant(stored, c.renewed), c.accepted) << c.why;

  // Compared with itself nothing has changed, yet it is refused, because the resource entry has to
  // be present at all.
  Values without_resource = credentials::clone(stored);
  without_resource.erase("oauth_resource");
  EXPECT_FALSE(credentials::renewal_preserves_grant(without_resource, without_resource));
}

TEST(ExecutableNames, ShellsLaunchersAndPackageRunnersAreRefused) {
  // The rule looks at the file name, not the folder, and ignores case. Endings and versions come
  // off before the comparison: "pip3.11" counts as pip, and "yarn.js.cmd" loses ".cmd" and then
  // ".js".
  for (const char* refused : {"/usr/bin/Bash", "/opt/NPM.CMD", "/x/pip3.11", "/x/pip",
                              "/x/npm-cli.js", "/x/yarn.js.cmd", "/x/env", "/x/uvx"}) {
    auto checked = executable::validate_executable_name(refused);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error(),
              "Choose an installed MCP server executable. Direct shells and package-install "
              "launchers are not supported.");
  }
  // ".exe" comes off only before ".js" is tried, so this stem is "npm.exe".
  for (const char* accepted : {"/usr/bin/node", "/x/mcp-server", "/x/pipenv", "/x/npm.exe.js", "/"})
    EXPECT_TRUE(executable::validate_executable_name(accepted)) << accepted;
}

TEST(ExecutableRecords, ReferencesAndStoredRecordsHaveOneShape) {
  // A reference is the fixed prefix and 64 hex digits. The cases below try 63 and 65 digits, and
  // 64 with a "g" among them.
  const std::string digits(64, 'a');
  EXPECT_TRUE(executable::valid_reference("mcp-executable-" + digits));
  // Capital hex digits are accepted after the prefix, but the prefix itself must match in case, as
  // the "mcp-executablE-" line shows.
  EXPECT_TRUE(executable::valid_reference("mcp-executable-" + std::string(64, 'F')));
  EXPECT_FALSE(executable::valid_reference("mcp-executable-" + digits.substr(1)));
  EXPECT_FALSE(executable::valid_reference("mcp-executable-" + digits + "a"));
  EXPECT_FALSE(executable::valid_reference("mcp-executable-" + digits.substr(1) + "g"));
  EXPECT_FALSE(executable::valid_reference("mcp-executablE-" + digits));

  auto fresh = executable::new_reference();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(executable::valid_reference(*fresh));
  // The prefix "mcp-executable-" is 15 characters long, so this leaves the digits. New references
  // use lower case only, although the check accepts both.
  EXPECT_TRUE(digest::is_lower_hex(fresh->substr(15)));

  const executable::StoredExecutable record{*fresh, "/opt/server", "server", digits};
  const secret::SecretString text = executable::write_stored(record);
  EXPECT_EQ(text.reveal(), R"({"reference":")" + *fresh +
                               R"(","path":"/opt/server","label":"server","digest":")" + digits +
                               R"("})");
  EXPECT_EQ(executable::read_stored(text.reveal()), record);
  // One member too few here and one too many in the next check: the record must have exactly its
  // four members.
  EXPECT_FALSE(executable::read_stored(R"({"reference":"r","path":"p","label":"l"})"));
  EXPECT_FALSE(
      executable::read_stored(R"({"reference":"r","path":"p","label":"l","digest":"d","size":1})"));
}

TEST(EventLines, OnlyExactLinesOfTheThreeTypesGiveEvents) {
  // 80 characters is the longest connection id a line may carry; the refused lines below begin
  // with one of 81.
  const std::string id80(80, 'c');
  // The revision comes before the type here, so the order of members does not matter.
  auto request = native_events::parse_native_event(
      R"({"connectionRevision":1,"type":"mcp.credentials.request","requestId":"r-1","connectionId":")" +
      id80 + R"("})");
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<native_events::CredentialRequestEvent>(*request),
            (native_events::CredentialRequestEvent{"mcp.credentials.request", "r-1", id80, 1}));

  // Each type names its revision differently: "revision" here, "connectionRevision" for a request
  // and "credentialRevision" for a renewal.
  auto changed = native_events::parse_native_event(
      R"({"type":"mcp.connection.changed","connectionId":"c-1","revision":4})");
  ASSERT_TRUE(changed);
  // The payload for the page leaves out the type, since the event name already tells it.
  EXPECT_EQ(
      native_events::changed_payload(std::get<native_events::ConnectionChangedEvent>(*changed))
          .dump(),
      R"({"connectionId":"c-1","revision":4})");
  EXPECT_TRUE(native_events::parse_native_event(
      R"({"type":"mcp.credentials.renew","requestId":"r","connectionId":"c","credentialRevision":2})"));

  // The shared start of a credential request. It ends in a comma, so each body below supplies the
  // connection members and, with the closing brace, completes the object.
  const std::string base = R"("type":"mcp.credentials.request","requestId":"r",)";
  for (const std::string& body : {
           R"("connectionId":")" + std::string(81, 'c') + R"(","connectionRevision":1)",
           std::string(R"("connectionId":"","connectionRevision":1)"),
           std::string(R"("connectionId":"c_1","connectionRevision":1)"),
           std::string(R"("connectionId":"c","connectionRevision":0)"),
           std::string(R"("connectionId":"c","connectionRevision":-1)"),
           std::string(R"("connectionId":"c","connectionRevision":1.5)"),
           std::string(R"("connectionId":"c","connectionRevision":"1")"),
           std::string(R"("connectionId":"c","connectionRevision":1,"delegation":{})"),
           std::string(R"("connectionId":"c","connectionId":"c","connectionRevision":1)"),
           std::string(R"("connectionId":"c")"),
       }) {
    // An unknown member and a repeated one are refused like a bad value, so a line is either
    // exactly right or gives no event.
    EXPECT_FALSE(native_events::parse_native_event("{" + base + body + "}")) << body;
  }
  // The full stop in the request id is the only fault: request ids are checked as well as
  // connection ids.
  EXPECT_FALSE(native_events::parse_native_event(
      R"({"type":"mcp.credentials.request","requestId":"r.1","connectionId":"c","connectionRevision":1})"));
  // The type must match in full; apart from it, this line has the members of the renewal accepted
  // above.
  EXPECT_FALSE(native_events::parse_native_event(
      R"({"type":"mcp.credentials.renewal","requestId":"r","connectionId":"c","credentialRevision":1})"));
}

// Stands in for the page: keeps each event as its name, a space and its payload, and reports
// success every time.
class RecordingSink final : public sidecar::live_event_delivery::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        const json::Value& payload) override {
    emitted.push_back(std::string(event) + " " + payload.dump());
    return {};
  }
  bool window_exists(std::string_view) const override { return true; }
  std::vector<std::string> emitted;
};

// Says that no launch is current. A change is still delivered below, so that kind of line does not
// depend on the gate.
class NoLaunch final : public sidecar::live_event_delivery::ConnectionGate {
 public:
  bool connection_is_current(std::uint64_t) const override { return false; }
  bool import_cleanup_connection_is_current(std::uint64_t) const override { return false; }
};

TEST(EventLines, AChangeGoesToThePageAndARefusedLineIsNotHandled) {
  sidecar::live_event_delivery::LineRegistry registry;
  auto runtime = std::make_shared<async_runtime::Runtime>();
  // The callback offers nothing to work with. That is enough here, because the one credential line
  // routed below is refused for its shape.
  ASSERT_TRUE(native_events::register_lines(registry, runtime, [] { return std::nullopt; }));
  RecordingSink sink;
  NoLaunch gate;
  // The type given here only picks the handler; the line carries its own type, which is parsed
  // again.
  const auto route = [&](std::string_view type, std::string_view line) {
    const auto* deliver = registry.find(type);
    EXPECT_NE(deliver, nullptr) << type;
    return (*deliver)({line, 1, sink, gate});
  };
  using sidecar::live_event_delivery::StdoutEventOutcome;
  EXPECT_EQ(route("mcp.connection.changed",
                  R"({"revision":4,"type":"mcp.connection.changed","connectionId":"c-1"})"),
            StdoutEventOutcome::delivered);
  // The payload is built from the parsed event, so its members come in their own order and not in
  // that of the line.
  EXPECT_EQ(sink.emitted,
            std::vector<std::string>{
                R"(caldermoss://mcp-connection-changed {"connectionId":"c-1","revision":4})"});
  EXPECT_EQ(route("mcp.connection.changed",
                  R"({"type":"mcp.connection.changed","connectionId":"c-1","revision":0})"),
            StdoutEventOutcome::ignored);
  // The credentialRevision is missing, so the line is refused before any renewal could begin.
  EXPECT_EQ(route("mcp.credentials.renew",
                  R"({"type":"mcp.credentials.renew","requestId":"r","connectionId":"c"})"),
            StdoutEventOutcome::ignored);
  // Still the one event from the first line: an ignored line reaches the page in no form.
  EXPECT_EQ(sink.emitted.size(), 1u);
  runtime->shutdown();
}

TEST(SignInAddresses, OnlyPlainBrowserAddressesWithoutSecretsAreOpened) {
  const std::string good = "https://auth.example.test/authorize?response_type=code&state=s1";
  auto parsed = oauth::authorization_url(good, false);
  ASSERT_TRUE(parsed);
  // Writing the address out again gives the same text, so the browser gets what the service sent.
  EXPECT_EQ(url::serialize(*parsed), good);
  // The flag is what lets plain http through, here with a private address and a port.
  EXPECT_TRUE(oauth::authorization_url("http://10.0.0.2:8080/authorize?state=s", true));

  // "%5F" is an encoded underscore, so names are decoded before they are compared. "REFRESH_TOKEN"
  // has no value, and its name alone is enough. A bare "#" counts as a fragment, and a password
  // without a user name as a login. The flag admits http only, so ftp fails even with it set.
  for (const auto& [address, allow_http] : std::vector<std::pair<std::string, bool>>{
           {good + "&Client_Secret=x", false},
           {good + "&client%5Fsecret=x", false},
           {good + "&REFRESH_TOKEN", false},
           {good + "#", false},
           {"https://user@auth.example.test/authorize", false},
           {"https://:pw@auth.example.test/authorize", false},
           {"http://auth.example.test/authorize", false},
           {"ftp://auth.example.test/authorize", true},
           {"/authorize?state=s", true},
       }) {
    auto refused = oauth::authorization_url(address, allow_http);
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error(), "The sign-in service returned an unsupported browser address.");
  }
}

TEST(SessionState, ReadsTheFiveStatusesAndNothingElse) {
  // A status may be a bare word or, as in the next check, an object whose single member is that
  // word with null. Any other value in that member is refused.
  EXPECT_EQ(oauth::read_session_state(value_of(R"({"status":"ready"})")),
            oauth::SessionStatus::ready);
  EXPECT_EQ(oauth::read_session_state(value_of(R"({"status":{"canceled":null}})")),
            oauth::SessionStatus::canceled);
  for (const char* text : {R"({"status":"done"})", R"({"status":"ready","extra":1})", R"({})",
                           R"({"status":{"ready":1}})"})
    EXPECT_FALSE(oauth::read_session_state(value_of(text))) << text;
}

TEST(Identifiers, SafeIdAndTheConnectionIdentityRule) {
  // Only "." and ".." as a whole are barred, so "..a" and "..." pass. 160 characters is the
  // longest id accepted.
  for (const std::string& accepted :
       {std::string("a"), std::string("a.b"), std::string("..a"), std::string("a:b"),
        std::string("A-Z_0"), std::string("..."), std::string(160, 'x')})
    EXPECT_TRUE(broker::safe_id(accepted)) << accepted;
  // The percent sign is refused, so an encoded space cannot get through where a plain one does
  // not. Letters outside ASCII are refused as well.
  for (const std::string& refused :
       {std::string(""), std::string("."), std::string(".."), std::string(161, 'x'),
        std::string("a/b"), std::string("a b"), std::string("a%20"), std::string("caf\xc3\xa9")}) {
    auto checked = broker::safe_id(refused);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error(), "This connection or assignment identity is invalid.");
  }

  // This rule is narrower than safe_id: at most 80 characters, no underscore or colon, and a
  // revision of at least 1. The words "catalog" and "internal" are barred although their
  // characters are fine; "internal", for one, is a fixed part of the service's own paths.
  EXPECT_TRUE(broker::check_identity(std::string(80, 'c'), 1));
  for (const auto& [id, revision] :
       std::vector<std::pair<std::string, std::int64_t>>{{std::string(81, 'c'), 1},
                                                         {"c_1", 1},
                                                         {"c:1", 1},
                                                         {"c", 0},
                                                         {"catalog", 1},
                                                         {"internal", 3}}) {
    auto checked = broker::check_identity(id, revision);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error(), "Connection identity is invalid.");
  }
}

TEST(ConnectionRequests, EachActionTakesExactlyItsMembers) {
  // A null counts as given, so "create" accepts a null connection but not a missing one, while the
  // optional members may be null or absent. The revision -2 passes because reading checks only
  // that it is a whole number, not its range.
  for (const char* accepted : {
           R"({"action":"list"})",
           R"({"action":"list_assignments"})",
           R"({"action":"list_assignments","connectionId":null})",
           R"({"action":"save_assignment","assignment":{}})",
           R"({"action":"save_assignment","id":null,"expectedRevision":null,"assignment":null})",
           R"({"connectionId":"c1","action":"update","expectedRevision":-2,"connection":{}})",
           R"({"action":"create","connection":null})",
       }) {
    EXPECT_TRUE(requests::read_request(value_of(accepted))) << accepted;
  }
  // Members are tied to the action: connectionId is refused for "list" though "list_assignments"
  // takes it. Action names are matched in exact case, and neither 2.5 nor "2" counts as a
  // revision.
  for (const char* refused : {
           R"({"action":"list","connectionId":"a"})",
           R"({"action":"catalog","connectionId":"a"})",
           R"({"action":"LIST"})",
           R"({"connectionId":"a"})",
           R"({"action":3})",
           R"({"action":"update","connectionId":"c1","expectedRevision":2.5,"connection":{}})",
           R"({"action":"update","connectionId":"c1","expectedRevision":"2","connection":{}})",
           R"({"action":"delete","connectionId":"c1"})",
           R"({"action":"get","connectionId":5})",
           R"({"action":"create"})",
       }) {
    EXPECT_FALSE(requests::read_request(value_of(refused))) << refused;
  }
}

TEST(CleanupRecords, ReadStrictlyAndWrittenWithEveryMember) {
  // The code is left out here. It reads as no code, and is then written back as an explicit null.
  auto record = cleanup::read_record(
      value_of(R"({"id":"i","connectionId":"c","label":"L","revision":2,"status":"failed",)"
               R"("createdAt":"t0","updatedAt":"t1"})"));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->code);
  EXPECT_EQ(cleanup::to_json(*record).dump(),
            R"({"id":"i","connectionId":"c","label":"L","revision":2,"status":"failed",)"
            R"("code":null,"createdAt":"t0","updatedAt":"t1"})");
  // The record is complete, but "canceled" is a sign-in status and not a cleanup one.
  EXPECT_FALSE(cleanup::read_record(
      value_of(R"({"id":"i","connectionId":"c","label":"L","revision":2,"status":"canceled",)"
               R"("createdAt":"t0","updatedAt":"t1"})")));
  // Here expiresAt is missing; the next intent has every member and one too many.
  EXPECT_FALSE(cleanup::read_intent(
      value_of(R"({"cleanupId":"i","connectionId":"c","revision":1,"requestId":"r"})")));
  EXPECT_FALSE(cleanup::read_intent(value_of(
      R"({"cleanupId":"i","connectionId":"c","revision":1,"requestId":"r","expiresAt":"t","x":1})")));

  // The id may be in capitals. The refused ones lack the hyphens, are one digit short, hold a "g",
  // or have an underscore in a hyphen's place.
  EXPECT_TRUE(cleanup::valid_cleanup_id("0B2C5E1A-1234-4ABC-8DEF-0123456789AB"));
  for (const char* refused :
       {"0b2c5e1a12344abc8def0123456789ab", "0b2c5e1a-1234-4abc-8def-0123456789a",
        "0b2c5e1a-1234-4abc-8def-0123456789ag", "0b2c5e1a_1234-4abc-8def-0123456789ab"})
    EXPECT_FALSE(cleanup::valid_cleanup_id(refused)) << refused;
}

TEST(DocumentationLinks, OnlyTheTableAddressConfirmedByTheFirstCatalogEntry) {
  // Refused by the table alone, before a catalog plays any part, and with another message than an
  // address the catalog does not confirm.
  EXPECT_EQ(documentation::official_documentation_url("Slack").error(),
            "Choose a supported catalog service to open its documentation.");
  // The expected addresses come from the table itself, so the checks below keep to its contents
  // without repeating them.
  const std::string sentry(*documentation::official_documentation_url("sentry"));
  const std::string github(*documentation::official_documentation_url("github"));
  // The closing slash matters further down, where cutting off the last character must remove
  // exactly that slash.
  EXPECT_TRUE(sentry.starts_with("https://") && sentry.ends_with("/"));

  const auto validated = [](const ordered_json& catalog, const char* id) {
    return documentation::validate_documentation_url(catalog, id);
  };
  // Entries that are not objects, or whose id is not text, are passed over and do not spoil the
  // search.
  EXPECT_EQ(
      validated(ordered_json::array({"x", {{"id", 5}}, {{"id", "sentry"}, {"sourceUrl", sentry}}}),
                "sentry"),
      sentry);
  const std::string unavailable =
      "Official documentation is unavailable. Reload the catalog and try again.";
  // Without its closing slash the address no longer equals the one in the table, and nearly equal
  // is not enough.
  EXPECT_EQ(validated(ordered_json::array(
                          {{{"id", "sentry"}, {"sourceUrl", sentry.substr(0, sentry.size() - 1)}}}),
                      "sentry")
                .error(),
            unavailable);
  // The first entry with the id decides. Its address is wrong, so the correct one behind it is not
  // considered.
  EXPECT_EQ(
      validated(ordered_json::array({{{"id", "github"}, {"sourceUrl", "https://example.test/"}},
                                     {{"id", "github"}, {"sourceUrl", github}}}),
                "github")
          .error(),
      unavailable);
  EXPECT_EQ(validated(ordered_json::array(), "linear").error(), unavailable);
  // A catalog that is not a list gets the same answer as an empty one.
  EXPECT_EQ(validated(ordered_json::object(), "linear").error(), unavailable);
}

TEST(OAuthGrant, TheRecordMustStillBeThisSignedInConnection) {
  // A record that meets every condition. The checks after the first change one argument or one
  // member at a time.
  ordered_json record = {
      {"id", "c1"},
      {"credentialRevision", 3},
      {"credentialsConfigured", true},
      {"transport",
       {{"kind", "remote"}, {"url", "https://mcp.test"}, {"auth", {{"kind", "oauth"}}}}}};
  EXPECT_TRUE(renewal::current_oauth_grant(record, "c1", 3, "https://mcp.test"));
  EXPECT_FALSE(renewal::current_oauth_grant(record, "c1", 3, "https://other.test"));
  EXPECT_FALSE(renewal::current_oauth_grant(record, "c2", 3, "https://mcp.test"));
  EXPECT_FALSE(renewal::current_oauth_grant(record, "c1", 2, "https://mcp.test"));
  // Works on a copy and replaces the one member at the given path, so the changes do not add up
  // from check to check.
  const auto with = [&](const char* pointer, ordered_json value) {
    ordered_json changed = record;
    changed[ordered_json::json_pointer(pointer)] = std::move(value);
    return renewal::current_oauth_grant(changed, "c1", 3, "https://mcp.test");
  };
  // 3.0 equals 3 as a number, but it is stored as a fraction, so the type is checked and not just
  // the value.
  EXPECT_FALSE(with("/credentialRevision", 3.0));
  EXPECT_FALSE(with("/credentialsConfigured", "true"));
  EXPECT_FALSE(with("/transport/kind", "stdio"));
  EXPECT_FALSE(with("/transport/auth/kind", "token"));
  // Record and argument agree on revision 0 and it is still refused: matching is not enough when
  // the revision is 0.
  ordered_json first = record;
  first["credentialRevision"] = 0;
  EXPECT_FALSE(renewal::current_oauth_grant(first, "c1", 0, "https://mcp.test"));
}

}  // namespace
}  // namespace caldermoss::mcp_connections

/*
 * Checks the two commands that open a web page for the user: the settings page of a secret's
 * provider and a link found in a form. Both ask the agent service first and open the address in
 * its reply, not one supplied by the caller. The fixture records the opened addresses and the
 * requests received, so the tests can show which refusals happen before any traffic and which
 * follow a reply. Setting opener_fails makes the last step fail.
 */
#include <gtest/gtest.h>

#include "agents/requests/hitl/provider_link/bindings.hpp"
#include "requests_fixture.hpp"

namespace caldermoss::agent_requests::hitl_provider_link {
namespace {

using testing::json;
using testing::ordered_json;

class ProviderLinks : public testing::RequestsFixture {
 protected:
  // The default id matches the path scripted in serve_request, and a different one produces a
  // reply that belongs to another request.
  static json request_with(json fields, std::string id = "req-1") {
    return {{"requestId", std::move(id)}, {"title", "Keys"}, {"fields", std::move(fields)}};
  }
  // The path is fixed while the body is free, and the routes can be replaced after start, as the
  // loop over refused pages does.
  void serve_request(const json& body) {
    routes(json::array({route("GET", "/hitl/secret-requests/req-1", 200, body)}));
  }
  command_binding::Reply open(std::string request_id, std::string field_key) {
    return call(bindings(), "open_secret_provider_settings",
                {{"requestId", std::move(request_id)}, {"fieldKey", std::move(field_key)}});
  }
  command_binding::Reply reference(std::string form_id, std::string href) {
    return call(bindings(), "open_human_input_reference",
                {{"formId", std::move(form_id)}, {"href", std::move(href)}});
  }
};

TEST_F(ProviderLinks, OpensTheSerialisationOfTheFieldsPage) {
  serve_request(request_with(
      {{{"key", "OPENAI_API_KEY"}, {"providerUrl", " HTTPS://Example.TEST/keys "}},
       {{"key", "GREEK"}, {"providerUrl", "https://\u0395\u03bb\u03bb\u03ac\u03b4\u03b1.test/"}}}));
  start();
  const auto reply = open("req-1", "OPENAI_API_KEY");
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_TRUE(reply->is_null());
  // An international host opens in its ASCII form.
  ASSERT_TRUE(open("req-1", "GREEK"));
  // The recorded addresses are the normalised ones: surrounding spaces are gone, scheme and host
  // are in lower case, and the Greek host is in its xn-- form.
  EXPECT_EQ(opened_urls(),
            (std::vector<std::string>{"https://example.test/keys", "https://xn--hxakic4aa.test/"}));

  // The same link opened a moment ago, so the different text here comes from the opener alone.
  opener_fails = true;
  EXPECT_EQ(error_text(open("req-1", "OPENAI_API_KEY")),
            "Could not open provider settings in your browser.");
}

TEST_F(ProviderLinks, RefusesPagesItCannotVouchFor) {
  start();
  struct Case {
    std::string name;
    json body;
    std::string field_key;
  };
  // The key must match in case, and the first field with that key decides even if a later one has
  // a page. Addresses with other schemes, with a user name or password, or without a host are
  // refused under the same text.
  const std::vector<Case> cases = {
      {"other request", request_with({{{"key", "K"}, {"providerUrl", "https://a.test/"}}}, "req-2"),
       "K"},
      {"key in other case", request_with({{{"key", "K"}, {"providerUrl", "https://a.test/"}}}),
       "k"},
      {"first of the key has no page",
       request_with({{{"key", "K"}}, {{"key", "K"}, {"providerUrl", "https://a.test/"}}}), "K"},
      {"ftp", request_with({{{"key", "K"}, {"providerUrl", "ftp://a.test/"}}}), "K"},
      {"file", request_with({{{"key", "K"}, {"providerUrl", "file:///etc/passwd"}}}), "K"},
      {"mailto", request_with({{{"key", "K"}, {"providerUrl", "mailto:a@a.test"}}}), "K"},
      {"user name", request_with({{{"key", "K"}, {"providerUrl", "https://u@a.test/"}}}), "K"},
      {"password", request_with({{{"key", "K"}, {"providerUrl", "https://u:p@a.test/"}}}), "K"},
      {"relative", request_with({{{"key", "K"}, {"providerUrl", "/keys"}}}), "K"},
      {"encoded label holding a non-ASCII letter",
       request_with({{{"key", "K"}, {"providerUrl", "http://xn--\u00fc.com/"}}}), "K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_request(c.body);
    EXPECT_EQ(error_text(open("req-1", c.field_key)),
              "Provider settings link is unavailable or invalid.");
  }
  // A reply without "fields" cannot be read as a request at all, so it gets the general reply
  // error rather than the one about the link.
  serve_request({{"requestId", "req-1"}});
  EXPECT_EQ(error_text(open("req-1", "K")),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  // Covers all the refusals above, including the unreadable reply.
  EXPECT_TRUE(opened_urls().empty());
}

TEST_F(ProviderLinks, IdentifiersAreCheckedBeforeAnyRequest) {
  start();
  // Identifiers are not trimmed, so " r1" is refused as it stands. The others fail for a dot, no
  // characters, 201 characters, a slash and a non-ASCII letter.
  for (const std::string& id : {std::string("r.1"), std::string(), std::string(201, 'a'),
                                std::string(" r1"), std::string("a/b"), std::string("é")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_text(open(id, "K")), "Invalid secret request identifier.");
    EXPECT_EQ(error_text(reference(id, "https://a.test/")), "Invalid human input form identifier.");
  }
  EXPECT_EQ(error_text(reference("form-1", std::string(8001, 'a'))),
            "This form reference is unavailable or invalid.");
  // With both arguments wrong the text is the one about the reference, so the length of href is
  // checked before the form identifier.
  EXPECT_EQ(error_text(reference("bad id", std::string(8001, 'a'))),
            "This form reference is unavailable or invalid.");
  EXPECT_TRUE(received().empty());

  (void)open(std::string(200, 'a'), "K");
  // 200 characters is the longest identifier accepted, as 201 was refused above. Likewise an href
  // of 8000 passes where 8001 did not, which makes two requests in all.
  EXPECT_EQ(received().back()["path"], "/hitl/secret-requests/" + std::string(200, 'a'));
  (void)reference("form-1", std::string(8000, 'a'));
  EXPECT_EQ(received().size(), 2u);
}

TEST_F(ProviderLinks, AFormReferenceOpensWhatTheAgentServiceConfirms) {
  // The href travels form-encoded, so "a b&c#d=e" becomes a+b%26c%23d%3De, with a plus for the
  // space. Unescaped, the & or the # would cut the value short.
  const std::string path = "/hitl/forms/form-1/reference-link?href=a+b%26c%23d%3De";
  routes(json::array({route("GET", path, 200,
                            {{"formId", "form-1"}, {"href", "  HTTP://Docs.Example.TEST:80/a b"}}),
                      route("GET", "/hitl/forms/form-1/reference-link?href=rel", 200,
                            {{"formId", "form-1"}, {"href", "/docs"}}),
                      route("GET", "/hitl/forms/form-1/reference-link?href=other", 200,
                            {{"formId", "form-2"}, {"href", "https://a.test/"}})}));
  start();
  const auto reply = reference("form-1", "a b&c#d=e");
  ASSERT_TRUE(reply) << error_text(reply);
  // The address comes from the reply: the leading spaces are trimmed, the host is in lower case,
  // port 80 is dropped as the default for http, and the space in the path becomes %20.
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"http://docs.example.test/a%20b"});
  EXPECT_EQ(error_text(reference("form-1", "rel")),
            "This form reference is unavailable or invalid.");
  // The reply names form-2 although form-1 was asked about, so its otherwise valid address is not
  // opened.
  EXPECT_EQ(error_text(reference("form-1", "other")),
            "This form reference is unavailable or invalid.");
  opener_fails = true;
  EXPECT_EQ(error_text(reference("form-1", "a b&c#d=e")),
            "Could not open this reference in your browser.");
}

}  // namespace
}  // namespace caldermoss::agent_requests::hitl_provider_link

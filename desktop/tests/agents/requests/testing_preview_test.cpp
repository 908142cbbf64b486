/*
 * Checks the form preview commands and the font command that goes with them. A desktop preview
 * asks the service for a link, tests it with `desktop_preview_address` and hands it to the opener;
 * if any of these steps fails, a second request stops the preview. The tests therefore look at
 * three places: the reply to the page, the bodies the service received and the links the opener
 * recorded. Routes can be replaced while the service runs, which lets one test go through several
 * replies.
 */
#include "agents/requests/hitl/testing_preview/testing_preview.hpp"

#include <gtest/gtest.h>

#include "agents/requests/hitl/preview_font/bindings.hpp"
#include "agents/requests/hitl/testing_preview/bindings.hpp"
#include "requests_fixture.hpp"

namespace caldermoss::agent_requests::hitl::testing_preview {
namespace {

using testing::json;
using testing::ordered_json;

// Parentheses matter here: with braces this would be a string of two characters instead of 64
// copies of 'a'.
const std::string kHex64(64, 'a');
const std::string kPreviewPath = "/hitl/forms/form-1/testing-preview";

TEST(DesktopPreviewAddress, OnlyTheLoopbackPreviewLink) {
  struct Case {
    std::string link;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4173/" + kHex64, true},
      {"http://127.0.0.1:4173/" + std::string(32, 'F') + std::string(32, '0'), true},
      {"https://127.0.0.1:4173/" + kHex64, false},
      {"http://localhost:4173/" + kHex64, false},
      {"http://127.0.0.2:4173/" + kHex64, false},
      {"http://127.0.0.1/" + kHex64, false},
      {"http://127.0.0.1:80/" + kHex64, false},
      {"http://127.0.0.1:4173/" + std::string(63, 'a'), false},
      {"http://127.0.0.1:4173/" + std::string(65, 'a'), false},
      {"http://127.0.0.1:4173/" + std::string(63, 'a') + "g", false},
      {"http://127.0.0.1:4173/" + kHex64 + "?", false},
      {"http://127.0.0.1:4173/" + kHex64 + "#x", false},
      {"http://u@127.0.0.1:4173/" + kHex64, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(desktop_preview_address(c.link), c.accepted);
  }
}

class TestingPreviews : public testing::RequestsFixture {
 protected:
  // May be called again after `start()` to change the next reply. It sets the whole list, so the
  // reveal route is repeated each time.
  void serve_preview(json reply) {
    routes(json::array({route("POST", kPreviewPath, 200, std::move(reply)),
                        route("POST", "/hitl/forms/form-1/reveal-file", 200, {{"shown", true}})}));
  }
  // The form identifier and the session are both padded, but only the identifier is trimmed: the
  // path holds "form-1", while the session reaches the service as " s 1 ".
  command_binding::Reply preview(std::string action, ordered_json network = nullptr) {
    return call(bindings(), "preview_form_testing_file",
                {{"formId", " form-1 "},
                 {"position", 2},
                 {"action", std::move(action)},
                 {"session", " s 1 "},
                 {"network", std::move(network)}});
  }
  // Parses every recorded body, which works because these tests cause only POSTs with JSON bodies.
  std::vector<json> bodies() {
    std::vector<json> out;
    for (auto& request : received())
      out.push_back(json::parse(request["body"].get<std::string>()));
    return out;
  }
};

TEST_F(TestingPreviews, ADesktopPreviewOpensAndKeepsItsLinkFromThePage) {
  const std::string link = "http://127.0.0.1:4173/" + kHex64;
  serve_preview({{"url", link}, {"expiresAt", 1767225600000}, {"networks", {"wlan0"}}});
  start();
  const auto reply = preview("desktop");
  ASSERT_TRUE(reply) << error_text(reply);
  // The page gets a null `url` for a desktop preview, since the link has already gone to the
  // opener. The phone preview below does return it, because the page has to show it.
  EXPECT_EQ(reply->dump(), R"({"networks":["wlan0"],"url":null,"expiresAt":1767225600000})");
  EXPECT_EQ(opened_urls(), std::vector<std::string>{link});
  EXPECT_EQ(received().back()["body"],
            R"({"action":"desktop","network":null,"position":2,"session":" s 1 "})");

  const auto phone = preview("phone", "wlan0");
  ASSERT_TRUE(phone);
  EXPECT_EQ((*phone)["url"], link);
  EXPECT_EQ(bodies().back()["network"], "wlan0");
}

TEST_F(TestingPreviews, AnUnopenedDesktopPreviewIsStopped) {
  // An https link fails the address check, so the preview already running on the service has to be
  // stopped.
  serve_preview({{"url", "https://127.0.0.1:4173/" + kHex64}});
  start();
  EXPECT_EQ(error_text(preview("desktop", "eth0")), "Could not open this test in your browser.");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The stop repeats the network, position and session of the first request, so it refers to the
  // same preview.
  EXPECT_EQ(sent[1],
            json({{"action", "stop"}, {"network", "eth0"}, {"position", 2}, {"session", " s 1 "}}));
  // The opener records a link even when it is set to fail, so an empty list means that it was not
  // called at all.
  EXPECT_TRUE(opened_urls().empty());

  // A reply without any link ends the same way as one with a refused link.
  serve_preview({{"networks", nullptr}});
  EXPECT_EQ(error_text(preview("desktop")), "Could not open this test in your browser.");
  EXPECT_EQ(bodies().back()["action"], "stop");

  serve_preview({{"url", "http://127.0.0.1:4173/" + kHex64}});
  // This time the link is acceptable and the opener itself reports the failure.
  opener_fails = true;
  EXPECT_EQ(error_text(preview("desktop")), "Could not open this test in your browser.");
  EXPECT_EQ(bodies().back()["action"], "stop");
}

TEST_F(TestingPreviews, ArgumentsAndTheRevealBody) {
  serve_preview(json::object());
  start();
  EXPECT_EQ(error_text(preview("tablet")),
            "invalid args `action` for command `preview_form_testing_file`: unknown variant, "
            "expected one of `desktop`, `networks`, `renew`, `phone`, `stop`");
  struct Case {
    ordered_json file;
    std::optional<std::string> body;
  };
  // A file is either a string or an unsigned 32-bit number, and it is sent on with its type
  // unchanged. 0 is a valid number, not a missing value; 4294967296 is 2^32, one more than the
  // largest that fits.
  const std::vector<Case> cases = {
      {0, R"({"file":0})"}, {"res-1", R"({"file":"res-1"})"}, {-1, std::nullopt},
      {true, std::nullopt}, {4294967296, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.dump());
    const auto reply =
        call(bindings(), "reveal_form_testing_file", {{"formId", "form-1"}, {"file", c.file}});
    if (c.body) {
      ASSERT_TRUE(reply) << error_text(reply);
      EXPECT_EQ(received().back()["body"], *c.body);
    } else {
      EXPECT_EQ(error_text(reply),
                "invalid args `file` for command `reveal_form_testing_file`: data did not match "
                "any variant of untagged enum FormFile");
    }
  }
  // One for each accepted row; the unknown action and the three refused files sent nothing.
  EXPECT_EQ(received().size(), 2u);
}

class PreviewFonts : public testing::RequestsFixture {
 protected:
  // The query is part of the route's path, so `family` must already be percent-encoded, and only
  // weight 400 is answered.
  static json font_route(std::string family, int status, std::string content_type,
                         std::string raw) {
    return {{"method", "GET"},
            {"path", "/hitl/managed-font?family=" + family + "&weight=400"},
            {"status", status},
            {"raw", std::move(raw)},
            {"contentType", std::move(content_type)}};
  }
  command_binding::Reply font(std::string family, ordered_json weight = 400) {
    return call(preview_font::bindings(), "get_managed_preview_font",
                {{"family", std::move(family)}, {"weight", std::move(weight)}});
  }
};

TEST_F(PreviewFonts, AFaceArrivesAsRawBytes) {
  auto truncated = font_route("Cut", 200, "application/octet-stream", "abc");
  truncated["truncate"] = true;
  // The explicit length of 6 keeps the leading NUL, which would otherwise end the string at once
  // and leave the face empty.
  routes(json::array(
      {font_route("Inter%20Display", 200, "application/octet-stream", std::string("\0\1face", 6)),
       font_route("None", 204, "application/octet-stream", ""),
       font_route("Typed", 200, "application/octet-stream; charset=binary", "abc"),
       font_route("Cased", 200, "Application/Octet-Stream", "abc"),
       font_route("Empty", 200, "application/octet-stream", ""), truncated}));
  start();
  const auto face = font(" Inter Display ");
  ASSERT_TRUE(face) << error_text(face);
  ASSERT_TRUE(face->is_binary());
  // The cast drops the subtype that the JSON library keeps with binary values, leaving plain bytes
  // to compare.
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(face->get_binary()),
            std::vector<std::uint8_t>({0, 1, 'f', 'a', 'c', 'e'}));

  // Status 204 is a success with no bytes, whereas the "Empty" family below, a 200 without
  // content, is an error.
  const auto none = font("None");
  ASSERT_TRUE(none) << error_text(none);
  EXPECT_TRUE(none->is_binary() && none->get_binary().empty());

  // The content type must match exactly, so neither a parameter nor different letter case is
  // accepted. "Missing" has no route at all, and all five give the same text.
  for (const char* family : {"Typed", "Cased", "Empty", "Cut", "Missing"}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(error_text(font(family)), "The preview font is unavailable.");
  }
}

TEST_F(PreviewFonts, RefusedRoutesSendNothing) {
  start();
  // 129 characters is one too many, a blank family is missing, and 500 is not an accepted weight.
  for (const auto& [family, weight] : std::vector<std::pair<std::string, int>>{
           {std::string(129, 'a'), 400}, {"  ", 400}, {"Inter", 500}}) {
    SCOPED_TRACE(family.size());
    EXPECT_EQ(error_text(font(family, weight)), "The preview font is unavailable.");
  }
  EXPECT_TRUE(received().empty());
  (void)font(" " + std::string(128, 'a') + " ", 700);
  // The family has 130 characters with its two spaces but 128 once trimmed, so the limit applies
  // after trimming. No route answers it, so only the request is checked.
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received().back()["path"],
            "/hitl/managed-font?family=" + std::string(128, 'a') + "&weight=700");
}

}  // namespace
}  // namespace caldermoss::agent_requests::hitl::testing_preview

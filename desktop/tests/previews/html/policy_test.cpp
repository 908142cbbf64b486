// The fixed rules, the registry and the scheme's answers, without windows.

#include "previews/html/policy/policy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "previews/html/embedded/embedded.hpp"
#include "previews/html/protocol/protocol.hpp"
#include "previews/html/registry/registry.hpp"

namespace caldermoss::html_previews {
namespace {

using registry::HtmlPreviews;

// Checks the preview rules at three levels without opening a window: the policy functions on plain
// values, the registry that hands out and frees places, and the scheme handler that answers
// requests from the registry. Documents are shared, immutable strings built by this helper. A
// reservation yields a handle, and for a window also a label; the scheme tests turn these into
// URLs and ask for them under different web view labels. The PreviewScheme fixture holds one
// window preview and one embedded preview for that purpose.
registry::Document doc(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// A valid handle of exactly 43 characters, from which several of the invalid cases are made.
const std::string kHandle(43, 'A');

TEST(PreviewPolicy, HandlesScenarioIdsAndSizes) {
  struct Case {
    std::string text;
    bool handle;
  };
  // A handle has 43 characters from the URL form of base64, with "-" and "_" but without padding.
  // The second case has 6 + 37 = 43 characters and covers both signs.
  const Case handles[] = {
      {kHandle, true},
      {"aZ09-_" + std::string(37, 'x'), true},
      {kHandle + "=", false},  // padded, 44
      {std::string(42, 'A'), false},
      {std::string(42, 'A') + "+", false},  // the other base64 alphabet
      {std::string(42, 'A') + "/", false},
      {std::string(41, 'A') + "\xc3\xa9", false},  // 43 bytes, one of them not ASCII
  };
  for (const auto& c : handles)
    EXPECT_EQ(policy::valid_handle(c.text), c.handle) << c.text;

  // Accepted ids have 1 to 48 characters from lower-case letters, digits and hyphens, and do not
  // begin with a hyphen. The strings of 48 and 49 characters test either side of the limit.
  for (const std::string& ok :
       std::vector<std::string>{"a", "0", "a-", "step-2--x", std::string(48, 'z')})
    EXPECT_TRUE(policy::valid_scenario_id(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", "-a", "Main", "a_b", "a b", std::string(49, 'z')})
    EXPECT_FALSE(policy::valid_scenario_id(bad)) << bad;

  const std::string size_text = "Choose a preview size between 280\u00d7320 and 3840\u00d72400.";
  // Counts bytes: the text has 52 characters, and its two multiplication signs take two bytes each
  // in UTF-8.
  EXPECT_EQ(size_text.size(), 54u);
  // The smallest and the largest size are themselves allowed.
  for (auto [w, h] : {std::pair{280u, 320u}, {3840u, 2400u}})
    EXPECT_TRUE(policy::PreviewViewport::validated(w, h)) << w << "x" << h;
  // In each pair one side is a single pixel out of range and the other is allowed, so every limit
  // is tested by itself.
  for (auto [w, h] : {std::pair{279u, 320u}, {3841u, 2400u}, {280u, 319u}, {280u, 2401u}})
    EXPECT_EQ(policy::PreviewViewport::validated(w, h).error(), size_text) << w << "x" << h;
}

TEST(PreviewPolicy, TitlesAreCutThenTrimmed) {
  // 200 characters in all. The cut at 120 leaves 119 letters and the space, and trimming then
  // takes the space.
  const std::string long_title = std::string(119, 'a') + " " + std::string(80, 'b');
  struct Case {
    std::string in;
    std::string out;
  };
  // White space includes the ideographic, no-break and em spaces, and a title with nothing else
  // becomes "HTML preview". The limit counts characters, not bytes: 119 letters plus é are 120
  // characters in 121 bytes and stay whole.
  const Case cases[] = {
      {"", "HTML preview"},
      {" \t\u3000\u00a0 ", "HTML preview"},
      {"  Plan \u2003", "Plan"},
      // The 121st character on is gone, then the space that ended up last.
      {long_title, std::string(119, 'a')},
      // Leading white space counts towards the 120.
      {std::string(120, ' ') + "late", "HTML preview"},
      {std::string(120, 'e') + "\u00e9", std::string(120, 'e')},
      {std::string(119, 'e') + "\u00e9x", std::string(119, 'e') + "\u00e9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy::preview_title(c.in), c.out) << c.in;
}

TEST(PreviewPolicy, WindowShellIsOneLineWithTheTitleEscaped) {
  EXPECT_EQ(policy::shell_url(kHandle), "forvale-html-preview://localhost/" + kHandle);
  // Without a scenario the frame's address ends at /document. The title is escaped both in the
  // title element and in the frame's attribute.
  EXPECT_EQ(policy::shell_document(kHandle, "&<>\"'", std::nullopt),
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>&amp;&lt;&gt;&quot;&#39;</title>"
            "<style>html,body{margin:0;height:100%;background:#fff}"
            "iframe{display:block;width:100%;height:100%;border:0}</style></head><body>"
            "<iframe src=\"/" +
                kHandle + "/document\" title=\"&amp;&lt;&gt;&quot;&#39;\" autofocus></iframe>" +
                "</body></html>");
  // The scenario id becomes the fragment of the frame's address.
  EXPECT_NE(policy::shell_document(kHandle, "t", "step-2").find("/document#step-2\" title="),
            std::string::npos);
}

TEST(PreviewRegistry, LimitsAreSeparateAndFreedPlacesAreReused) {
  auto previews = std::make_shared<HtmlPreviews>();
  // Sets drop duplicates, so their sizes at the end prove that the ids and handles were all
  // different.
  std::set<std::string> ids, handles;
  std::string first_label;
  // Four windows fill the window limit; the fifth reservation below is refused with a message for
  // the user.
  for (int i = 0; i < 4; ++i) {
    auto r = previews->reserve("t", doc("x"), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->label, "html-preview-" + r->preview_id);
    EXPECT_EQ(r->preview_id.size(), 32u);
    EXPECT_EQ(r->preview_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(policy::valid_handle(r->handle));
    ids.insert(r->preview_id);
    handles.insert(r->handle);
    if (i == 0)
      first_label = r->label;
  }
  EXPECT_EQ(previews->reserve("t", doc("x"), std::nullopt).error(),
            "Close an interactive preview window before opening another one.");
  // The sixteen embedded places are still free although the windows are at their limit, so the two
  // are counted apart.
  for (int i = 0; i < 16; ++i) {
    auto h = previews->reserve_embedded(doc("e"), std::nullopt);
    ASSERT_TRUE(h);
    handles.insert(*h);
  }
  EXPECT_EQ(previews->reserve_embedded(doc("e"), std::nullopt).error(),
            "Close an HTML viewer before opening another one.");
  EXPECT_EQ(ids.size(), 4u);
  // Four window handles and sixteen embedded ones, with no handle shared between the two kinds.
  EXPECT_EQ(handles.size(), 20u);

  EXPECT_FALSE(previews->remove("html-preview-nope"));
  // The first removal frees a place, the second finds nothing and returns false, and the next
  // reservation takes the freed place.
  EXPECT_TRUE(previews->remove(first_label));
  EXPECT_FALSE(previews->remove(first_label));
  EXPECT_TRUE(previews->reserve("t", doc("x"), std::nullopt));
  // Gives back the embedded places at once, so another can be reserved.
  previews->clear_embedded();
  EXPECT_TRUE(previews->reserve_embedded(doc("e"), std::nullopt));
}

TEST(PreviewRegistry, LookupsMatchLabelAndHandleTogether) {
  HtmlPreviews previews;
  auto a = *previews.reserve("A", doc("<a>"), "s1");
  auto b = *previews.reserve("B", doc("<b>"), std::nullopt);
  auto e = *previews.reserve_embedded(doc("<e>"), std::nullopt);
  auto found = previews.snapshot_for(a.label, a.handle);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "A");
  EXPECT_EQ(*found->document, "<a>");
  EXPECT_EQ(found->scenario, "s1");
  // Both the label and the handle exist, but they belong to different previews, so the lookup
  // finds nothing.
  EXPECT_FALSE(previews.snapshot_for(a.label, b.handle));
  EXPECT_FALSE(previews.snapshot_for(a.label, e));
  // A window's handle is not found among the embedded previews, just as an embedded handle is not
  // found through a window's label.
  EXPECT_FALSE(previews.embedded_snapshot(a.handle));
  EXPECT_EQ(previews.embedded_snapshot(e)->title, "");

  // Returns the window's handle, and nullopt clears the scenario that was set at reservation. An
  // unknown label gives no handle.
  EXPECT_EQ(previews.set_scenario(a.label, std::nullopt), a.handle);
  EXPECT_FALSE(previews.snapshot_for(a.label, a.handle)->scenario);
  EXPECT_FALSE(previews.set_scenario("html-preview-x", "s"));
  previews.remove_embedded(e);
  // Removing an embedded preview again has no effect, so callers need not track whether it is
  // already gone.
  previews.remove_embedded(e);
  EXPECT_FALSE(previews.embedded_snapshot(e));
}

TEST(PreviewRegistry, AWindowClosedOnPurposeKeepsItsPlaceUntilItGoes) {
  HtmlPreviews previews;
  auto a = *previews.reserve("A", doc("x"), std::nullopt);
  auto b = *previews.reserve("B", doc("x"), std::nullopt);
  // Marking does not remove the entry: handle_for still finds it until remove_departed is called.
  EXPECT_TRUE(previews.mark_closing(a.label));
  EXPECT_FALSE(previews.mark_closing("html-preview-x"));
  EXPECT_TRUE(previews.handle_for(a.label));
  auto closing = previews.remove_departed(a.label);
  // The result tells two things apart: whether an entry was removed, and whether it had been
  // marked as closing first.
  EXPECT_TRUE(closing.removed && closing.closing);
  previews.mark_closing(b.label);
  // Unmarking takes the purpose back, so this departure is reported like one the user caused.
  previews.unmark_closing(b.label);
  auto closed_by_user = previews.remove_departed(b.label);
  EXPECT_TRUE(closed_by_user.removed && !closed_by_user.closing);
  EXPECT_FALSE(previews.remove_departed(b.label).removed);

  // The first claim on a registry succeeds and later ones fail, so the hook is set up once.
  EXPECT_TRUE(previews.claim_main_window_hook());
  EXPECT_FALSE(previews.claim_main_window_hook());
  // Measurement numbers start at 1 and rise by one with each call.
  EXPECT_EQ(previews.next_measurement(), 1u);
  EXPECT_EQ(previews.next_measurement(), 2u);
}

class PreviewScheme : public ::testing::Test {
 protected:
  // Sends a request straight to the scheme handler. The label goes in twice, as the argument and
  // inside the request, and both hold the same value.
  platform::Response get(std::string_view label, const std::string& url,
                         std::string method = "GET") {
    platform::SchemeRequest r;
    r.method = std::move(method);
    r.url = url;
    r.webview_label = std::string(label);
    return protocol::respond(previews, label, r);
  }
  // Copies the bytes unchanged, so a body that is not valid UTF-8 can still be compared.
  static std::string body(const platform::Response& r) { return {r.body.begin(), r.body.end()}; }

  // Must stay ahead of the next two members: initializers run in declaration order, and both
  // reserve their place in this registry.
  HtmlPreviews previews;
  registry::WindowReservation window = *previews.reserve("Doc", doc("<p>w</p>"), "two");
  // The first byte is not valid UTF-8, so the document can come back the same only if its bytes
  // are not converted.
  std::string embedded = *previews.reserve_embedded(doc("\xff<p>e</p>"), std::nullopt);
  std::string base = "forvale-html-preview://localhost/";
};

TEST_F(PreviewScheme, ServesEachPreviewOnlyToItsOwnWebView) {
  const std::string w = base + window.handle;
  const std::string e = base + embedded;
  struct Case {
    std::string label;
    std::string method;
    std::string url;
    int status;
  };
  // A label that is neither the main window's nor of the preview window form gets 403; a known
  // kind asking for the wrong thing gets 404. The main window may add a query to an embedded
  // document but not to the shell, a preview window may not add one to its document, and a
  // fragment is ignored. The last label has the right form but no reservation.
  const Case cases[] = {
      {"settings", "GET", e + "/document", 403},
      {"html-preview", "GET", w, 403},
      {"main", "HEAD", e, 404},
      {"main", "POST", e + "/document", 404},
      {"main", "GET", base, 404},
      {"main", "GET", e + "/", 404},
      {"main", "GET", e + "/document/", 404},
      {"main", "GET", e + "/Document", 404},
      {"main", "GET", e + "/style.css", 404},
      {"main", "GET", base + "short", 404},
      {"main", "GET", e + "/document?v=1", 200},
      {"main", "GET", e + "/document?", 200},
      {"main", "GET", e + "?v=1", 404},
      {"main", "GET", w, 404},
      {"main", "GET", w + "/document", 404},
      {window.label, "GET", w, 200},
      {window.label, "GET", w + "/document#top", 200},
      {window.label, "GET", w + "/document?v=1", 404},
      {window.label, "GET", e + "/document", 404},
      {"html-preview-" + std::string(32, '0'), "GET", w, 404},
  };
  for (const auto& c : cases) {
    auto r = get(c.label, c.url, c.method);
    EXPECT_EQ(r.status, c.status) << c.label << " " << c.method << " " << c.url;
    // Refusals look alike whatever their cause: one header and no body.
    if (r.status != 200) {
      EXPECT_EQ(r.headers,
                (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(PreviewScheme, AnswersCarryTheFixedHeadersAndTheStoredBytes) {
  auto document = get("main", base + embedded + "/document");
  // The headers are a vector of pairs, so this checks their order as well as their values.
  EXPECT_EQ(document.headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"Content-Type", "text/html; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Cache-Control", "no-store"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"Cross-Origin-Resource-Policy", "same-origin"}}));
  EXPECT_EQ(body(document), "\xff<p>e</p>");
  EXPECT_EQ(body(get(window.label, base + window.handle)),
            policy::shell_document(window.handle, "Doc", "two"));
  // Embedded previews have no title of their own, so their shell carries a fixed one. It also
  // contains the ready message, which the exact window shell compared above need not have.
  const std::string shell = body(get("main", base + embedded));
  EXPECT_TRUE(
      shell.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                        "<title>Interactive HTML preview</title>"));
  EXPECT_NE(shell.find("\"/" + embedded + "/document\""), std::string::npos);
  EXPECT_NE(shell.find(embedded::kReadyMessage), std::string::npos);

  auto empty = *previews.reserve_embedded(doc(""), std::nullopt);
  auto blank = get("main", base + empty + "/document");
  // An empty document is still served with 200; the status, not the empty body, tells it from a
  // refusal.
  EXPECT_EQ(blank.status, 200);
  EXPECT_TRUE(blank.body.empty());

  // Once the registry entries are gone, the same label and URLs that worked before give 404.
  previews.remove(window.label);
  previews.remove_embedded(embedded);
  EXPECT_EQ(get(window.label, base + window.handle).status, 404);
  EXPECT_EQ(get("main", base + embedded + "/document").status, 404);
}

}  // namespace
}  // namespace caldermoss::html_previews

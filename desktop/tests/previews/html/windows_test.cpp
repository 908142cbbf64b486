// Preview windows and embedded previews through their commands, in a running application.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "preview_app.hpp"
#include "previews/html/policy/policy.hpp"

namespace caldermoss::html_previews {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::kScheme;
using testing::PreviewApp;
using testing::viewport;

constexpr std::string_view kControl = "Interactive previews are controlled from Caldermoss only.";
constexpr std::string_view kNotOpen = "This interactive preview is not open.";
const std::string kSize = "Choose a preview size between 280\u00d7320 and 3840\u00d72400.";

// GoogleTest makes a new fixture for each test, so each starts with its own application, no open
// previews and empty event lists.
class PreviewWindows : public ::testing::Test {
 protected:
  // Opens a preview of `html` and gives its reply.
  ordered_json open(std::string html = "<p>hi</p>", std::string title = "Plan") {
    auto reply = app.call("open_html_preview",
                          {{"title", title}, {"html", html}, {"viewport", viewport(800, 600)}});
    EXPECT_TRUE(reply) << reply.error().dump();
    return reply ? *reply : ordered_json();
  }
  // Commands take the bare id, while windows are looked up by label. This turns the first into the
  // second.
  static std::string label_of(const ordered_json& session) {
    return "html-preview-" + session["previewId"].get<std::string>();
  }
  // Payloads of one kind of event in the order they arrived, so a test can compare earlier and
  // later ones by index.
  std::vector<json> events_named(std::string_view name) {
    std::vector<json> out;
    for (auto& e : app.events()) {
      if (e["event"] == name)
        out.push_back(e["payload"]);
    }
    return out;
  }

  PreviewApp app;
};

TEST_F(PreviewWindows, OnlyTheMainWindowControlsPreviews) {
  auto session = open();
  const std::string preview = label_of(session);
  // A window that is neither the main one nor a preview, to show that the rule admits "main" and
  // doesn't merely keep previews out.
  ASSERT_TRUE(app.app().create_webview_window([] {
    platform::WindowConfig c;
    c.label = "settings";
    return c;
  }()));
  // The arguments name the preview that is really open where an id is needed, so the same calls
  // from the main window would not fail for want of a window.
  const std::pair<const char*, ordered_json> calls[] = {
      {"open_html_preview", {{"title", "t"}, {"html", "<p>"}, {"viewport", viewport(800, 600)}}},
      {"resize_html_preview",
       {{"previewId", session["previewId"]}, {"viewport", viewport(800, 600)}}},
      {"reset_html_preview", {{"previewId", session["previewId"]}}},
      {"close_html_preview", {{"previewId", session["previewId"]}}},
      {"mount_html_preview", {{"html", "<p>"}}},
      {"unmount_html_preview", {{"handle", std::string(43, 'a')}}},
  };
  for (const auto& from : {preview, std::string("settings")}) {
    for (const auto& [command, args] : calls) {
      auto reply = app.call(command, args, from);
      ASSERT_FALSE(reply) << command << " from " << from;
      EXPECT_EQ(reply.error(), kControl) << command << " from " << from;
    }
  }
  // Neither the open nor the close calls had an effect: there is still one preview, and its window
  // exists.
  EXPECT_EQ(app.previews().window_count(), 1u);
  EXPECT_TRUE(app.window(preview));
}

TEST_F(PreviewWindows, OpenedWindowShowsItsShellTitledAndMeasured) {
  // The title has spaces to trim and the five characters that HTML must escape. The window title
  // shows them plain, and the shell shows them escaped in both the title element and the
  // attribute.
  auto session = open("<p>hi</p>", "  &<>\"'  ");
  ASSERT_EQ(session.size(), 4u);
  EXPECT_EQ(session.begin().key(), "previewId");
  EXPECT_EQ(session["previewId"].get<std::string>().size(), 32u);
  EXPECT_EQ(session["width"], 800);
  EXPECT_EQ(session["height"], 600);
  EXPECT_EQ(session["measurement"], 1);

  auto window = app.window(label_of(session));
  ASSERT_TRUE(window);
  EXPECT_EQ(*window->title(), "&<>\"' (Interactive preview)");
  EXPECT_TRUE(window->focused());
  EXPECT_TRUE(window->config().incognito);
  EXPECT_FALSE(window->config().drag_drop_enabled);
  // The cut goes by length alone, so the next line is what proves that the URL really began with
  // the scheme.
  const std::string handle = window->url().substr(kScheme.size());
  EXPECT_EQ(window->url(), kScheme + handle);

  // The shell is a page of its own that frames the document from "/<handle>/document". No scenario
  // was given, so the frame's address has no fragment.
  auto shell = app.load(window->label(), window->url());
  EXPECT_EQ(shell.status, 200);
  EXPECT_EQ(PreviewApp::body(shell),
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>&amp;&lt;&gt;&quot;&#39;</title>"
            "<style>html,body{margin:0;height:100%;background:#fff}"
            "iframe{display:block;width:100%;height:100%;border:0}</style></head><body>"
            "<iframe src=\"/" +
                handle + "/document\" title=\"&amp;&lt;&gt;&quot;&#39;\" autofocus></iframe>" +
                "</body></html>");
  EXPECT_EQ(PreviewApp::body(app.load(window->label(), window->url() + "/document")), "<p>hi</p>");
  // A window preview is nobody else's.
  EXPECT_EQ(app.load("main", window->url()).status, 404);
}

TEST_F(PreviewWindows, ArgumentsAreCheckedInTheirOrder) {
  struct Case {
    const char* command;
    ordered_json args;
    std::string error;
  };
  // Most cases hold more than one fault, and the text shows which check came first. With an empty
  // document and a 10×10 size, the document is named. 279 is one below the smallest width and 3841
  // one above the largest. An id in capitals is treated like one that isn't open, and a null
  // scenario counts as none.
  const Case cases[] = {
      // An empty document is named before a size that is out of range.
      {"open_html_preview",
       {{"title", "t"}, {"html", ""}, {"viewport", viewport(10, 10)}},
       "Choose a non-empty HTML document."},
      {"open_html_preview",
       {{"title", "t"}, {"html", "x"}, {"viewport", viewport(279, 320)}},
       kSize},
      // The size and the scenario before the window is looked for.
      {"resize_html_preview", {{"previewId", "nope"}, {"viewport", viewport(3841, 400)}}, kSize},
      {"reset_html_preview",
       {{"previewId", "nope"}, {"scenarioId", "Main"}},
       "Choose a listed screen or scenario."},
      {"resize_html_preview",
       {{"previewId", std::string(32, 'A')}, {"viewport", viewport(400, 400)}},
       std::string(kNotOpen)},
      {"reset_html_preview",
       {{"previewId", std::string(32, 'a')}, {"scenarioId", nullptr}},
       std::string(kNotOpen)},
      {"mount_html_preview",
       {{"html", "x"}, {"scenarioId", "-a"}},
       "Choose a listed screen or scenario."},
  };
  for (const auto& c : cases) {
    auto reply = app.call(c.command, c.args);
    ASSERT_FALSE(reply) << c.command << " " << c.args.dump();
    EXPECT_EQ(reply.error(), c.error) << c.command << " " << c.args.dump();
  }
  // An embedded preview may be empty, unlike a window, and it isn't counted among the windows.
  EXPECT_TRUE(app.call("mount_html_preview", {{"html", ""}}));
  EXPECT_EQ(app.previews().window_count(), 0u);
}

TEST_F(PreviewWindows, FourWindowsAtMostAndAUserCloseFreesAPlaceWithOneEvent) {
  std::vector<ordered_json> sessions;
  for (int i = 0; i < 4; ++i)
    sessions.push_back(open());
  // The arguments are valid, so the limit of four is the only reason to refuse.
  auto fifth = app.call("open_html_preview",
                        {{"title", "t"}, {"html", "x"}, {"viewport", viewport(800, 600)}});
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), "Close an interactive preview window before opening another one.");
  // Four previews and the main window: the refused fifth left no window behind.
  EXPECT_EQ(app.app().webview_windows().size(), 5u);

  // Destroys the window directly and not through the close command, which is how a close by the
  // user looks to the application.
  ASSERT_TRUE(app.window(label_of(sessions[1]))->destroy());
  ASSERT_TRUE(test_support::eventually(
      [&] { return !events_named("caldermoss://html-preview-closed").empty(); }));
  // The wait above ends at the first event. Letting the main thread catch up gives a second one
  // the chance to arrive, so the comparison below can prove there was just one.
  app.settle();
  const json closed = {{"previewId", json(sessions[1]["previewId"])}};
  EXPECT_EQ(events_named("caldermoss://html-preview-closed"), std::vector<json>{closed});
  EXPECT_TRUE(app.call("open_html_preview",
                       {{"title", "t"}, {"html", "x"}, {"viewport", viewport(800, 600)}}));
}

TEST_F(PreviewWindows, ClosingAnswersWhetherAWindowWentAndAnnouncesNothing) {
  // A malformed id and a well-formed id that isn't open get the same answer, closed: false, and
  // neither is an error.
  for (const auto& id : {std::string("nope"), std::string(32, 'a')}) {
    auto reply = app.call("close_html_preview", {{"previewId", id}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json({{"closed", false}}));
  }
  auto session = open();
  auto closed = app.call("close_html_preview", {{"previewId", session["previewId"]}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, json({{"closed", true}}));
  EXPECT_FALSE(app.window(label_of(session)));
  EXPECT_EQ(app.previews().window_count(), 0u);
  // Without this the check below could pass merely because an event was still on its way.
  app.settle();
  EXPECT_TRUE(events_named("caldermoss://html-preview-closed").empty());
}

TEST_F(PreviewWindows, AWindowThatWillNotCloseKeepsItsPlace) {
  std::vector<ordered_json> sessions;
  for (int i = 0; i < 4; ++i)
    sessions.push_back(open());
  auto stuck = *app.window(label_of(sessions[0]));
  // Makes each destroy of this window fail until the failure is cleared further down.
  stuck.fail(platform::WindowOp::destroy, "busy");
  auto reply = app.call("close_html_preview", {{"previewId", sessions[0]["previewId"]}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The interactive preview could not be closed.");
  // The window is still on screen, so it must keep its place among the four. Freeing it on a
  // failed close would allow a fifth.
  EXPECT_FALSE(app.call("open_html_preview",
                        {{"title", "t"}, {"html", "x"}, {"viewport", viewport(800, 600)}}));
  // Its content is served as before, so the failed close didn't drop the entry either.
  EXPECT_EQ(app.load(stuck.label(), stuck.url()).status, 200);

  // Once it does go, by the user's hand, it is announced and its place is free.
  stuck.fail(platform::WindowOp::destroy, std::nullopt);
  ASSERT_TRUE(stuck.destroy());
  // The count is exactly one: the earlier failed close sent no event of its own.
  ASSERT_TRUE(test_support::eventually(
      [&] { return events_named("caldermoss://html-preview-closed").size() == 1; }));
  EXPECT_TRUE(app.call("open_html_preview",
                       {{"title", "t"}, {"html", "x"}, {"viewport", viewport(800, 600)}}));
}

TEST_F(PreviewWindows, AWindowThatCannotBeBuiltLeavesNoEntry) {
  app.app().fail_window_creation("no display");
  auto reply = app.call("open_html_preview",
                        {{"title", "t"}, {"html", "x"}, {"viewport", viewport(800, 600)}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The interactive preview window could not be opened.");
  // A failed open must give back its place, or four failures would use up the limit with no window
  // to close.
  EXPECT_EQ(app.previews().window_count(), 0u);
}

TEST_F(PreviewWindows, SizesAreLogicalAndEveryMeasurementIsNewer) {
  auto session = open();
  auto window = *app.window(label_of(session));
  // At scale 2 a logical width of 640 is 1280 physical pixels. Commands and events speak in
  // logical sizes, while inner_size() is physical.
  window.set_scale_factor(2);
  auto resized = app.call("resize_html_preview",
                          {{"previewId", session["previewId"]}, {"viewport", viewport(640, 480)}});
  ASSERT_TRUE(resized) << resized.error().dump();
  EXPECT_EQ((*resized)["width"], 640);
  EXPECT_EQ((*resized)["height"], 480);
  EXPECT_GT((*resized)["measurement"], session["measurement"]);
  EXPECT_EQ(window.inner_size()->width, 1280u);

  // The user drags the window to an odd physical size.
  window.resize(1001, 640);
  // Two events are due: one from the resize command and one from the drag.
  ASSERT_TRUE(test_support::eventually(
      [&] { return events_named("caldermoss://html-preview-resized").size() == 2; }));
  auto events = events_named("caldermoss://html-preview-resized");
  // The resize's own event may be measured before or after the reply; either way it reports
  // the new size, and every measurement has its own number.
  EXPECT_EQ(events[0]["width"], 640);
  EXPECT_EQ(events[0]["height"], 480);
  EXPECT_NE(events[0]["measurement"], (*resized)["measurement"]);
  EXPECT_EQ(events[1]["previewId"], session["previewId"]);
  // 1001 physical pixels at scale 2 are 500.5 logical, rounded to 501; the height is 640 / 2 =
  // 320. The measurement number lets the page tell which of several sizes is the latest, whatever
  // order they reach it in.
  EXPECT_EQ(events[1]["width"], 501);
  EXPECT_EQ(events[1]["height"], 320);
  EXPECT_GT(events[1]["measurement"], events[0]["measurement"]);
  EXPECT_GT(events[1]["measurement"].get<std::uint64_t>(),
            (*resized)["measurement"].get<std::uint64_t>());

  window.fail(platform::WindowOp::set_size, "gone");
  auto failed = app.call("resize_html_preview",
                         {{"previewId", session["previewId"]}, {"viewport", viewport(640, 480)}});
  // A refusal by the window itself becomes a fixed text, and the reason "gone" isn't passed on.
  EXPECT_EQ(failed.error(), "The interactive preview could not be resized.");
}

TEST_F(PreviewWindows, ResetReloadsTheShellAtTheNewScenario) {
  auto session = open();
  auto window = *app.window(label_of(session));
  const std::string shell = window.url();
  ASSERT_TRUE(app.call("reset_html_preview",
                       {{"previewId", session["previewId"]}, {"scenarioId", "step-2"}}));
  // The scenario is not part of the window's address. It shows only in the shell's body, which is
  // why the shell has to be loaded again.
  EXPECT_EQ(window.url(), shell);
  EXPECT_NE(PreviewApp::body(app.load(window.label(), shell)).find("/document#step-2\""),
            std::string::npos);
  // Leaving out the scenario clears the earlier one: the frame's address now ends right after
  // "/document".
  auto cleared = app.call("reset_html_preview", {{"previewId", session["previewId"]}});
  ASSERT_TRUE(cleared);
  EXPECT_NE(PreviewApp::body(app.load(window.label(), shell)).find("/document\" title="),
            std::string::npos);

  // The new scenario is kept even when the reload cannot be asked for.
  window.fail(platform::WindowOp::navigate, "gone");
  auto failed =
      app.call("reset_html_preview", {{"previewId", session["previewId"]}, {"scenarioId", "late"}});
  EXPECT_EQ(failed.error(), "The interactive preview could not be reset.");
  // The shell already points to "late" though the command failed, so a later load of the same
  // address shows the new scenario.
  EXPECT_NE(PreviewApp::body(app.load(window.label(), shell)).find("#late\""), std::string::npos);
}

TEST_F(PreviewWindows, EmbeddedPreviewsLastUntilTheMainPageLoadsAgain) {
  auto session = open();
  const std::string window_label = label_of(session);
  // The reply is the handle itself as a string, not an object, so it can be joined straight to the
  // scheme.
  auto first = *app.call("mount_html_preview", {{"html", "<p>one</p>"}, {"scenarioId", "a"}});
  auto second = *app.call("mount_html_preview", {{"html", "<p>two</p>"}});
  const std::string one = kScheme + first.get<std::string>();
  const std::string two = kScheme + second.get<std::string>();
  EXPECT_EQ(PreviewApp::body(app.load("main", one + "/document")), "<p>one</p>");
  EXPECT_NE(PreviewApp::body(app.load("main", one)).find("/document#a\""), std::string::npos);
  // An embedded preview belongs to the main page alone, so a preview window gets 404 for it even
  // with the right address.
  EXPECT_EQ(app.load(window_label, two + "/document").status, 404);

  // Unmounting twice, or with something that isn't a handle, still answers null, so the page can
  // repeat it without harm.
  for (const ordered_json& handle : {first, first, ordered_json("not a handle")}) {
    auto reply = app.call("unmount_html_preview", {{"handle", handle}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
  }
  EXPECT_EQ(app.load("main", one + "/document").status, 404);
  EXPECT_EQ(app.load("main", two + "/document").status, 200);

  // A new load of the main page drops what the old page had mounted, since that page can no longer
  // unmount it.
  ASSERT_TRUE(app.main().navigate("index.html"));
  EXPECT_EQ(app.load("main", two + "/document").status, 404);
  // Preview windows are not the main page's: they stay.
  EXPECT_EQ(
      app.load(window_label, kScheme + app.previews().handle_for(window_label).value()).status,
      200);

  // Sixteen is the limit for embedded previews. All sixteen succeed here only because the
  // navigation freed the place of `second`; the open preview window doesn't count towards it.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(app.call("mount_html_preview", {{"html", "x"}}));
  EXPECT_EQ(app.call("mount_html_preview", {{"html", "x"}}).error(),
            "Close an HTML viewer before opening another one.");
}

TEST_F(PreviewWindows, WhenTheMainWindowGoesEveryPreviewWindowGoes) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(app.main().destroy());
  // Waits for the windows and the registry together, since the one may be gone a moment before the
  // other.
  ASSERT_TRUE(test_support::eventually([&] {
    return !app.window(label_of(a)) && !app.window(label_of(b)) &&
           app.previews().window_count() == 0;
  }));
}

TEST_F(PreviewWindows, NewWindowRequestsGoToTheOpenerAndNeverBecomeWebViews) {
  auto session = open();
  auto window = *app.window(label_of(session));
  window.request_new_window("https://example.test/a");
  // Refused by the link check that PreviewApp installs, which accepts only https, so it never
  // reaches the opener.
  window.request_new_window("file:///etc/passwd");
  app.main().request_new_window("https://example.test/framed");
  // Nothing waits here, so the opener must have been asked by the time request_new_window returns.
  // The "#checked" ending shows that it got the URL the check gave back.
  EXPECT_EQ(app.opened(), (std::vector<std::string>{"https://example.test/a#checked",
                                                    "https://example.test/framed#checked"}));
  // The main window and the one preview: none of the three requests made a window.
  EXPECT_EQ(app.app().webview_windows().size(), 2u);
}

}  // namespace
}  // namespace caldermoss::html_previews

/*
 * Checks how request paths are turned into embedded, Brotli-packed content and what headers,
 * status and log lines come with it. Tests take their table from a ready-made context or pack a
 * few bytes themselves, then call the serving function and compare the response. A path is tried
 * as it stands, with ".html", with "/index.html" and finally as the root index, so an error status
 * appears when even that is absent. The log level is shared by the whole process and has to be put
 * back by a test that changes it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "log/log.hpp"
#include "test_support.hpp"

namespace caldermoss::platform {
namespace {

std::string body_text(const Response& r) {
  return {r.body.begin(), r.body.end()};
}

TEST(PlatformServeAppContent, LookupRule) {
  auto ctx = testing::make_context();
  const std::string index(testing::kIndexHtml);
  struct C {
    const char* path;
    std::string body;
    const char* type;
  } cases[] = {
      {"/", index, "text/html"},
      {"", index, "text/html"},
      {"/projects/42", index, "text/html"},
      {"/projects/42/", index, "text/html"},
      {"/Index.html", index, "text/html"},
      {"/index.html#/setup/welcome", index, "text/html"},
      {"/assets/app.js?v=1", "console.log('hi');", "text/javascript"},
      {"/brand/mark.svg", "<svg/>", "image/svg+xml"},
      {"/docs-page", "<p>docs</p>", "text/html"},         // ".html" fallback
      {"/docs%2Dpage.html", "<p>docs</p>", "text/html"},  // %2D is "-"
      {"/assets/app.js/", "console.log('hi');", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto r = serve_app_content(*ctx.assets, c.path, ctx.config.security);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(body_text(r), c.body) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_FALSE(r.header("Content-Security-Policy")) << c.path;
  }
}

TEST(PlatformServeAppContent, MissingIndexIsNotFound) {
  // The row holds just a pointer and a size, so the packed bytes must outlive the lookups made
  // through it.
  auto stored = brotli_compress(std::vector<std::uint8_t>{'x'});
  EmbeddedAsset row{"/only.txt", stored.data(), stored.size()};
  EmbeddedAssets assets(std::span(&row, 1), {});
  EXPECT_EQ(serve_app_content(assets, "/", {}).status, 404);
  EXPECT_EQ(serve_app_content(assets, "/only.txt", {}).status, 200);
}

TEST(PlatformServeAppContent, MissesAreDebugLinesAndNotFoundAnError) {
  auto saved = log::level();
  log::set_level(log::Level::debug);
  auto ctx = testing::make_context();
  ::testing::internal::CaptureStderr();
  // The query is cut before the lookup. Three candidates miss and the root index then answers
  // without a line; the script is found at once and logs nothing.
  EXPECT_EQ(serve_app_content(*ctx.assets, "/projects/42?tab=1", {}).status, 200);
  EXPECT_EQ(serve_app_content(*ctx.assets, "/assets/app.js", {}).status, 200);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[debug] no application content under /projects/42\n"
            "[debug] no application content under /projects/42.html\n"
            "[debug] no application content under /projects/42/index.html\n");

  // With no rows the root index misses too, which adds a fourth debug line and the one error.
  EmbeddedAssets empty(std::span<const EmbeddedAsset>{}, {});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(serve_app_content(empty, "/a", {}).status, 404);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[debug] no application content under /a\n"
            "[debug] no application content under /a.html\n"
            "[debug] no application content under /a/index.html\n"
            "[debug] no application content under /index.html\n"
            "[error] application content not found for /a\n");

  // At the default level only the error remains.
  log::set_level(log::kDefaultLevel);
  ::testing::internal::CaptureStderr();
  serve_app_content(empty, "/a", {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[error] application content not found for /a\n");
  log::set_level(saved);
}

TEST(PlatformServeAppContent, CorruptEntryCountsAsMissing) {
  const std::uint8_t junk[] = {0xff, 0x00, 0x13, 0x37};
  auto good = brotli_compress(std::vector<std::uint8_t>{'o', 'k'});
  EmbeddedAsset rows[] = {{"/page.html", junk, sizeof junk},
                          {"/index.html", good.data(), good.size()}};
  EmbeddedAssets assets(rows, {});
  EXPECT_FALSE(assets.get("/page.html"));
  // An entry that does not unpack is passed over like an absent one, so the search goes on to the
  // root index and its "ok".
  auto r = serve_app_content(assets, "/page.html", {});
  EXPECT_EQ(body_text(r), "ok");
}

TEST(PlatformServeAppContent, PolicyOnlyWhenConfigured) {
  auto ctx = testing::make_context();
  SecurityConfig sec;
  sec.csp = "default-src 'self'; script-src 'self'";
  auto page = serve_app_content(*ctx.assets, "/", sec);
  // The page's script hash is appended to script-src and leaves default-src as configured. The
  // script below gets no policy, since the header goes with HTML.
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-abc'");
  auto script = serve_app_content(*ctx.assets, "/assets/app.js", sec);
  EXPECT_FALSE(script.header("Content-Security-Policy"));
}

TEST(PlatformServeAppContent, HtmlIsServedAsUtf8Text) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and cannot continue it. The first byte
  // alone becomes U+FFFD and the bracket stays.
  std::vector<std::uint8_t> raw = {'<', 'p', '>', 0xC3, 0x28, '<', '/', 'p', '>'};
  auto stored = brotli_compress(raw);
  EmbeddedAsset row{"/index.html", stored.data(), stored.size()};
  EmbeddedAssets assets(std::span(&row, 1), {});
  EXPECT_EQ(body_text(serve_app_content(assets, "/", {})), "<p>\xEF\xBF\xBD(</p>");
}

TEST(PlatformEmbeddedAssets, LargeEntryAndConcurrentReads) {
  // Large enough to need many steps to unpack, with a pattern that repeats every 251 bytes: 0,
  // 138, 25 and so on.
  std::vector<std::uint8_t> big(300'000);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i * 7919 % 251);
  auto stored = brotli_compress(big, 5);
  EmbeddedAsset row{"/big.bin", stored.data(), stored.size()};
  EmbeddedAssets assets(std::span(&row, 1), {"'h1'"}, {{"/big.bin", {"'inline'"}}});
  std::vector<std::jthread> readers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      if (assets.get("/big.bin") == big)
        ++good;
    });
  }
  // Destroying a jthread joins it, so the count read next is final.
  readers.clear();
  EXPECT_EQ(good.load(), 4);
  // Hashes of the path itself come before those shared by the whole table.
  EXPECT_EQ(assets.csp_hashes("/big.bin"), (std::vector<std::string>{"'inline'", "'h1'"}));
  int rows = 0;
  // The walk hands out the bytes as stored, still packed, hence the comparison with the packed
  // size and not 300,000.
  assets.for_each([&](std::string_view key, std::span<const std::uint8_t> s) {
    EXPECT_EQ(key, "/big.bin");
    EXPECT_EQ(s.size(), stored.size());
    ++rows;
  });
  EXPECT_EQ(rows, 1);
}

TEST(PlatformPercentDecode, InvalidSequencesAreReplaced) {
  EXPECT_EQ(percent_decode_path("/a%20b"), "/a b");
  // Malformed escapes are copied unchanged; replacement is for well-formed ones whose bytes are
  // not UTF-8, such as %FF below.
  EXPECT_EQ(percent_decode_path("/%zz%4"), "/%zz%4");
  EXPECT_EQ(percent_decode_path("/%FF"), "/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace caldermoss::platform

/*
 * Runs the bounded download, the catalog fetch and the release notes fetch against a local HTTPS
 * server with scripted replies. The tests set a reply for a path, fetch it, and compare either the
 * body or the error code. The catalog and the notes build on the same transport rules but add
 * their own: the catalog renames most faults to `catalog_invalid`, and the notes must also match
 * the size and hash in a verified release and lie within its time window. The log of requests
 * shows what was sent, or that nothing was.
 */
#include "updates/metadata/metadata.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "https_fixture/https_fixture.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"

namespace caldermoss::updates::metadata {
namespace {

using error::UpdateError;
using test_support::HttpsFixture;
using test_support::ScriptedReply;
namespace fixture = update_fixture;

// Owns the server and builds options that trust its certificate authority. Without those options a
// fetch from it fails.
class BoundedFetch : public ::testing::Test {
 protected:
  FetchOptions options() const { return FetchOptions{outside_http::Settings{host.ca_file()}}; }
  std::expected<std::string, UpdateError> get(const std::string& path, std::size_t limit = 64) {
    return fetch_bounded(host.base_url() + path, limit, options());
  }
  // `size` bytes at /fits and one more at /over, with a declared length or chunked.
  void serve_sizes(std::size_t size, bool chunked) {
    ScriptedReply fits;
    fits.body = std::string(size, 'n');
    fits.chunked = chunked;
    host.reply("GET", "/fits", fits);
    // A copy of the fitting reply, so both use the same framing and differ by one byte only.
    ScriptedReply over = fits;
    over.body += "!";
    host.reply("GET", "/over", over);
  }
  HttpsFixture host;
};

TEST_F(BoundedFetch, StatusesAndEncodings) {
  host.reply("GET", "/ok", 200, "body");
  host.reply("GET", "/moved", 302, "", {{"Location", "/ok"}});
  host.reply("GET", "/busy", 503, "later");
  host.reply("GET", "/slow-down", 429, "");
  host.reply("GET", "/timeout", 408, "");
  host.reply("GET", "/missing", 404, "");
  host.reply("GET", "/packed", 200, "not-really-gzip", {{"Content-Encoding", "gzip"}});
  host.reply("GET", "/plain", 200, "plain", {{"Content-Encoding", "identity"}});

  EXPECT_EQ(get("/ok").value(), "body");
  // Reads the latest request, so it has to stand directly after the fetch of /ok.
  EXPECT_EQ(host.requests().back().headers.find("accept-encoding")->second, "identity");
  EXPECT_EQ(get("/plain").value(), "plain");
  // Codes 408, 429 and 503 mean that the host may answer later and count as transfer failures. A
  // redirect, a missing file or an encoded body means that the address doesn't hold the expected
  // file, which makes it an invalid artifact.
  const std::pair<const char*, UpdateError> refused[] = {
      {"/moved", UpdateError::artifact_invalid},    {"/busy", UpdateError::transfer_failed},
      {"/slow-down", UpdateError::transfer_failed}, {"/timeout", UpdateError::transfer_failed},
      {"/missing", UpdateError::artifact_invalid},  {"/packed", UpdateError::artifact_invalid},
  };
  for (const auto& [path, code] : refused)
    EXPECT_EQ(get(path).error(), code) << path;
  // The redirect was not followed.
  std::size_t to_ok = 0;
  for (const auto& r : host.requests())
    to_ok += r.target == "/ok" ? 1u : 0u;
  // The one request is the direct fetch at the start; following the redirect would have made it
  // two.
  EXPECT_EQ(to_ok, 1u);
}

// A declared length can be refused before the body is read, but a chunked reply announces no
// total, so there the limit must be kept by counting the bytes received. The limit is inclusive:
// 1000 bytes pass and 1001 fail.
TEST_F(BoundedFetch, TheLimitHoldsWithAndWithoutADeclaredLength) {
  for (bool chunked : {false, true}) {
    serve_sizes(1000, chunked);
    EXPECT_EQ(get("/fits", 1000).value(), std::string(1000, 'n')) << chunked;
    EXPECT_EQ(get("/over", 1000).error(), UpdateError::artifact_invalid) << chunked;
  }
  // An oversized error reply is still judged by its status.
  host.reply("GET", "/busy", 503, std::string(5000, 'x'));
  EXPECT_EQ(get("/busy", 1000).error(), UpdateError::transfer_failed);
}

// The catalog keeps the fetch's rules but names its own faults: anything that is not the catalog
// is the catalog's fault, while an overloaded host is still a transfer failure.
TEST_F(BoundedFetch, ACatalogThatIsNotTheFileIsAnInvalidCatalog) {
  for (bool chunked : {false, true}) {
    // The largest catalog allowed still passes, and one byte more is refused.
    serve_sizes(catalog::kMaxCatalogBytes, chunked);
    EXPECT_EQ(fetch_catalog(host.base_url() + "/fits", options()).value().size(),
              catalog::kMaxCatalogBytes)
        << chunked;
    EXPECT_EQ(fetch_catalog(host.base_url() + "/over", options()).error(),
              UpdateError::catalog_invalid)
        << chunked;
  }
  host.reply("GET", "/missing", 404, "");
  host.reply("GET", "/moved", 302, "", {{"Location", "/fits"}});
  host.reply("GET", "/packed", 200, "not-really-gzip", {{"Content-Encoding", "gzip"}});
  host.reply("GET", "/busy", 503, "later");
  const std::pair<const char*, UpdateError> refused[] = {
      {"/missing", UpdateError::catalog_invalid},
      {"/moved", UpdateError::catalog_invalid},
      {"/packed", UpdateError::catalog_invalid},
      {"/busy", UpdateError::transfer_failed},
  };
  for (const auto& [path, code] : refused)
    EXPECT_EQ(fetch_catalog(host.base_url() + path, options()).error(), code) << path;
}

TEST_F(BoundedFetch, NoProxyIsUsedAndOnlyTrustedHostsAnswer) {
  host.reply("GET", "/ok", 200, "body");
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The result is kept and examined only after the variables are removed, because `value()` throws
  // on an error and would leave the proxy settings in place for later tests.
  const auto through = get("/ok");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(through.value(), "body");

  EXPECT_EQ(fetch_bounded(host.base_url() + "/ok", 64, FetchOptions{}).error(),
            UpdateError::transfer_failed)
      << "the fixture's authority is not trusted";
  host.reply("GET", "/late", 200, "late", {}, std::chrono::milliseconds(3000));
  // The reply is held back for 3000 ms, well beyond the 200 ms allowed, so the time limit is what
  // ends the fetch.
  FetchOptions short_limit = options();
  short_limit.time_limit = std::chrono::milliseconds(200);
  EXPECT_EQ(fetch_bounded(host.base_url() + "/late", 64, short_limit).error(),
            UpdateError::transfer_failed);
  EXPECT_EQ(fetch_bounded("https://127.0.0.1:9/none", 64, options()).error(),
            UpdateError::transfer_failed);
}

class ReleaseNotes : public BoundedFetch {
 protected:
  // Builds a signed catalog and verifies it, so the notes fetch receives a release obtained in the
  // regular way. The notes' size and hash come from the argument, while the body served is set
  // separately by the test; a mismatch is made by giving the two different texts.
  catalog::VerifiedRelease release(std::string_view notes, std::uint64_t expires = 1'900'000'000) {
    catalog_trust::BuiltIn hosts;
    // Both bases point to the local server, so that the trust configuration accepts the addresses
    // in the record.
    hosts.staging_base = host.base_url();
    hosts.production_base = host.base_url();
    auto trust =
        catalog_trust::from_text(fixture::trust_configuration().dump(), hosts, true).value();
    json::Value record = fixture::release_record(host.base_url(), true, 1'000, expires);
    record["notes"]["sha256"] = fixture::sha256(notes);
    record["notes"]["size"] = notes.size();
    const std::string file = fixture::catalog_file(record);
    return catalog::verify_catalog_authenticity(file,
                                                fixture::catalog_reference(host.base_url(), file),
                                                trust, catalog::AppTarget::linux_x86_64)
        .value();
  }
  // The default time of 1'500 lies inside the window of the release, which opens at 1'000.
  NotesOptions notes_options(std::uint64_t now = 1'500) const {
    NotesOptions o{options()};
    o.now = [now]() -> std::expected<std::uint64_t, UpdateError> { return now; };
    return o;
  }
  static constexpr const char* kPath = "/releases/1.4.0/notes.md";
};

TEST_F(ReleaseNotes, ReturnsNotesThatMatchTheirReference) {
  const std::string largest(kNotesLimit, 'm');
  host.reply("GET", kPath, 200, largest);
  EXPECT_EQ(fetch_notes(release(largest), notes_options()).value(), largest);

  const std::string text = "# 1.4.0\n\nCaf\xc3\xa9 imports.\n";
  host.reply("GET", kPath, 200, text);
  EXPECT_EQ(fetch_notes(release(text), notes_options()).value(), text);
  std::string changed = text;
  // Replaces the first dot of the version, so the length stays the same and only the hash can
  // reveal the change.
  changed[3] = '5';
  EXPECT_EQ(fetch_notes(release(changed), notes_options()).error(), UpdateError::artifact_invalid)
      << "one byte differs";
  EXPECT_EQ(fetch_notes(release(text + "x"), notes_options()).error(),
            UpdateError::artifact_invalid)
      << "another size";
  // The size and the hash match this time. The lone byte 0xE9 at the end is not valid UTF-8, and
  // that alone causes the refusal.
  const std::string not_utf8 = "caf\xe9";
  host.reply("GET", kPath, 200, not_utf8);
  EXPECT_EQ(fetch_notes(release(not_utf8), notes_options()).error(), UpdateError::artifact_invalid);
}

// The window excludes its end: with an expiry of 2'000, a clock at 2'000 is already too late, and
// 999 is one second too early.
TEST_F(ReleaseNotes, WindowAndDeadline) {
  host.reply("GET", kPath, 200, std::string(fixture::kNotes));
  const auto notes = release(fixture::kNotes, 2'000);
  EXPECT_EQ(fetch_notes(notes, notes_options(2'000)).error(), UpdateError::expired);
  EXPECT_EQ(fetch_notes(notes, notes_options(999)).error(), UpdateError::expired);
  EXPECT_TRUE(host.requests().empty()) << "nothing is fetched outside the window";

  // The window is looked at again once the notes are in.
  NotesOptions closing = notes_options();
  // The clock moves between its two readings: the first gives 1'999 and lets the fetch begin, the
  // second gives 2'000 and must reject notes that have already arrived.
  closing.now = [calls = 0]() mutable -> std::expected<std::uint64_t, UpdateError> {
    return ++calls == 1 ? 1'999 : 2'000;
  };
  EXPECT_EQ(fetch_notes(notes, closing).error(), UpdateError::expired);

  ScriptedReply slow;
  slow.body = std::string(fixture::kNotes);
  slow.delay = std::chrono::milliseconds(3000);
  host.reply("GET", kPath, slow);
  NotesOptions hurried = notes_options();
  hurried.deadline = std::chrono::milliseconds(200);
  // Running out of the notes' own deadline has its own code, where a plain fetch reports its time
  // limit as `transfer_failed`.
  EXPECT_EQ(fetch_notes(notes, hurried).error(), UpdateError::deadline_exceeded);
}

}  // namespace
}  // namespace caldermoss::updates::metadata

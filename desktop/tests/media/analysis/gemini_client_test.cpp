// The Files API client and content generation against the local Gemini fake: resumable uploads
// with cut chunks, the wait for processing, deletes and the generate request.

#include "media/analysis/gemini_client/gemini_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "async_runtime/clock.hpp"
#include "media/analysis/cancellation/cancellation.hpp"
#include "media/analysis/temporary_file/temporary_file.hpp"
#include "provider_fakes/provider_fakes.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::artifact_analysis::gemini_client {
namespace {

using temporary_file::TemporaryFile;

const secret::SecretString kKey = secret::SecretString::copy_of("AIbuHpflAfwQtpEcrZrnm-1058");

class GeminiFilesApi : public ::testing::Test {
 protected:
  // Each call builds a new client, so the fake is what carries state from one step of a test to
  // the next. The poll interval is overwritten with 1 ms whatever the caller passes; other limits,
  // such as generate_limit, come through unchanged.
  GeminiArtifactClient client(ClientTimings timings = {}) const {
    Transport transport;
    transport.http.extra_ca_file = fake.ca_file();
    transport.clock = &clock;
    timings.poll_interval = std::chrono::milliseconds(1);
    return GeminiArtifactClient(fake.base_url(), transport, timings);
  }
  // The upload is given the directory and name, not the bytes, so callers keep the returned object
  // in a local while the client works.
  static TemporaryFile file_of(std::string_view bytes) {
    auto file = TemporaryFile::create();
    EXPECT_TRUE(file && file->write(bytes));
    return std::move(*file);
  }
  // Holds the queries as well as the chunk sends, in the order the fake recorded them and since
  // the start of the test. Counts therefore add up across the blocks of one test.
  std::vector<test_support::RecordedRequest> chunk_requests() const {
    std::vector<test_support::RecordedRequest> out;
    for (auto& r : fake.requests()) {
      if (r.target.starts_with("/upload-session/"))
        out.push_back(r);
    }
    return out;
  }
  // The marker keeps an absent header apart from one sent empty, and it shows up readably in the
  // joined command strings.
  static std::string header(const test_support::RecordedRequest& r, const char* name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string("<none>") : it->second;
  }

  // GoogleTest builds a new fixture for each test, so recorded requests, stored files and scripted
  // faults don't leak between tests.
  test_support::GeminiFake fake;
  const async_runtime::Clock& clock = async_runtime::steady_clock();
};

TEST_F(GeminiFilesApi, UploadsInChunksResumesACutChunkAndSendsTheKeyOnlyToTheApi) {
  // The client sends the largest multiple of the granularity that fits in 8388608 bytes. Here that
  // is 2 * 3000000 = 6000000, so 12000000 bytes make two chunks.
  fake.chunk_granularity("3000000");
  fake.cut_chunk(1);
  std::string bytes(12'000'000, '\0');
  // The pattern repeats every 256 bytes, and 6000000 leaves a remainder of 128, so the second
  // chunk starts with another value than the first. Swapped or doubled chunks would fail the byte
  // comparison below.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7);
  TemporaryFile file = file_of(bytes);
  auto uploaded = client().upload(kKey, "report.pdf", "application/pdf",
                                  {file.directory(), file.name()}, bytes.size(), {});
  ASSERT_TRUE(uploaded) << std::get<GeminiFailure>(uploaded.error()).message;
  EXPECT_EQ(uploaded->name, "files/f1");
  EXPECT_EQ(uploaded->uri, fake.base_url() + "/v1beta/files/f1");
  ASSERT_EQ(fake.files().size(), 1u);
  EXPECT_EQ(fake.files()[0].bytes, bytes);
  EXPECT_EQ(fake.files()[0].display_name, "report.pdf");

  const auto start = fake.requests().front();
  EXPECT_EQ(start.target, "/upload/v1beta/files");
  EXPECT_EQ(header(start, "x-goog-api-key"), kKey.reveal());
  EXPECT_EQ(header(start, "X-Goog-Upload-Header-Content-Length"), "12000000");
  // Compared as parsed JSON, so spacing and member order in the body don't matter here.
  EXPECT_EQ(nlohmann::json::parse(start.body),
            (nlohmann::json{{"file", {{"display_name", "report.pdf"}}}}));
  // The cut first chunk, the query that found nothing held, the chunk again, its
  // acknowledgement, the final one.
  const auto chunks = chunk_requests();
  std::vector<std::string> commands;
  for (const auto& c : chunks) {
    commands.push_back(header(c, "X-Goog-Upload-Command") + "@" +
                       header(c, "X-Goog-Upload-Offset"));
    EXPECT_EQ(header(c, "x-goog-api-key"), "<none>") << "the session address carries no key";
  }
  // A query sends no offset, hence the marker. The last chunk starts at 6000000 and reaches the
  // full 12000000, so it carries finalize in the same request.
  EXPECT_EQ(commands, (std::vector<std::string>{"upload@0", "query@<none>", "upload@0",
                                                "query@<none>", "upload, finalize@6000000"}));
}

TEST_F(GeminiFilesApi, RefusedChunksAndFilesThatCannotBeReadEndTheUpload) {
  {
    // Four cuts in a row: three recoveries, then the fourth failure stands.
    for (int n = 1; n <= 4; ++n)
      fake.cut_chunk(n);
    TemporaryFile file = file_of("%PDF-1.7 small");
    auto failed =
        client().upload(kKey, "a.pdf", "application/pdf", {file.directory(), file.name()}, 14, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<GeminiFailure>(failed.error()).code, "gemini_provider_unavailable");
    // Four sends and a query after each of the first three make 4 + 3 = 7. The fourth failure is
    // not followed by a query.
    EXPECT_EQ(chunk_requests().size(), 7u);
  }
  {
    // Google took the whole file before the cut: nothing is left to send.
    fake.cut_chunk(5, true);
    TemporaryFile file = file_of("%PDF-1.7 small");
    auto failed =
        client().upload(kKey, "a.pdf", "application/pdf", {file.directory(), file.name()}, 14, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<GeminiFailure>(failed.error()).code, "analysis_source_invalid");
  }
  {
    // Zero bytes promised and zero found still counts as a failure.
    TemporaryFile empty = file_of("");
    auto failed =
        client().upload(kKey, "a.pdf", "application/pdf", {empty.directory(), empty.name()}, 0, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<GeminiFailure>(failed.error()),
              gemini_transport::provider_failure(
                  "analysis_source_invalid", "The uploaded file could not be read completely.",
                  "Retry this resource with an unchanged local file."));
    // Shorter than promised.
    TemporaryFile short_file = file_of("abc");
    failed = client().upload(kKey, "a.pdf", "application/pdf",
                             {short_file.directory(), short_file.name()}, 4, {});
    EXPECT_EQ(std::get<GeminiFailure>(failed.error()).code, "analysis_source_invalid");
  }
  {
    // A FIFO in the file's place neither blocks nor is read.
    test_support::TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, and none exists here. A plain
    // blocking open would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "swapped").c_str(), 0600), 0);
    unique_fd::UniqueFd dirfd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    auto failed =
        client().upload(kKey, "a.pdf", "application/pdf", {dirfd.get(), "swapped"}, 4, {});
    EXPECT_EQ(std::get<GeminiFailure>(failed.error()).code, "analysis_source_invalid");
    // Nor is a link followed to a file elsewhere.
    test_support::write_file(dir / "elsewhere", "%PDF-1.7 x");
    // The target holds exactly the 10 bytes promised below, so a wrong length can't be what causes
    // the refusal.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "linked");
    failed = client().upload(kKey, "a.pdf", "application/pdf", {dirfd.get(), "linked"}, 10, {});
    EXPECT_EQ(std::get<GeminiFailure>(failed.error()).code, "analysis_source_invalid");
  }
}

TEST_F(GeminiFilesApi, WaitsForProcessingUntilActiveFailedCanceledOrItsDeadline) {
  TemporaryFile file = file_of("%PDF-1.7 small");
  auto uploaded =
      client().upload(kKey, "a.pdf", "application/pdf", {file.directory(), file.name()}, 14, {});
  ASSERT_TRUE(uploaded);
  fake.processing_polls(2);
  auto active = client().wait_until_active(kKey, uploaded->name, "application/pdf", {});
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, *uploaded);

  // From here the file stays in processing, so only the deadline or the cancel can end the next
  // two waits.
  fake.processing_polls(-1);
  async_runtime::ManualClock manual;
  // The deadline runs on the manual clock: moving it 91 seconds passes the 90 second limit without
  // any real waiting.
  const auto deadline = async_runtime::Deadline::after(manual, std::chrono::seconds(90));
  // The wait blocks the test's own thread, so another one has to move the clock. The count
  // includes the requests of the upload and the first wait. Declared after the clock, the thread
  // is joined before the clock goes away.
  std::jthread mover([&] {
    test_support::eventually([&] { return fake.requests().size() > 6; });
    manual.advance(std::chrono::seconds(91));
  });
  auto timed_out =
      client().wait_until_active(kKey, uploaded->name, "application/pdf", {}, deadline);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(std::get<GeminiFailure>(timed_out.error()).code, "gemini_timeout");

  auto cancellation = cancellation::AnalysisCancellation::create();
  std::jthread canceler([&] {
    const auto before = fake.requests().size();
    // At least three further requests must arrive first, so the cancel lands in the middle of
    // polling and not before it.
    test_support::eventually([&] { return fake.requests().size() > before + 2; });
    cancellation->cancel();
  });
  auto canceled =
      client().wait_until_active(kKey, uploaded->name, "application/pdf", cancellation->token());
  ASSERT_FALSE(canceled);
  // A cancel has its own alternative in the error, apart from GeminiFailure.
  EXPECT_TRUE(std::holds_alternative<Canceled>(canceled.error()));

  fake.processing_fails();
  auto failed = client().wait_until_active(kKey, uploaded->name, "application/pdf", {});
  EXPECT_EQ(std::get<GeminiFailure>(failed.error()).message,
            "Google could not process the uploaded file.");
  fake.status_reply_status(403);
  failed = client().wait_until_active(kKey, uploaded->name, "application/pdf", {});
  EXPECT_EQ(std::get<GeminiFailure>(failed.error()).message,
            "The Gemini API key is not allowed to complete this request.");
}

TEST_F(GeminiFilesApi, DeletesRetryOnlyServerErrorsAndCountAMissingFileByScope) {
  const auto deletes = [&] { return fake.deleted().size(); };
  // The space makes the name invalid, and it is refused before any request goes out.
  EXPECT_FALSE(client().delete_file(kKey, "files/a b"));
  EXPECT_EQ(deletes(), 0u);
  EXPECT_TRUE(client().delete_file(kKey, "files/unknown"));  // 404
  // The same 404 counts as success in delete_file but as failure here, where the last argument is
  // false. Neither call repeats it, so the total is two.
  EXPECT_FALSE(client().delete_with_scope(kKey, "files/unknown", false));
  EXPECT_EQ(deletes(), 2u);
  fake.delete_status(503);
  EXPECT_FALSE(client().delete_file(kKey, "files/x"));
  // Three attempts for one 503 delete: 2 + 3 = 5. The 400 below adds just one.
  EXPECT_EQ(deletes(), 5u);
  fake.delete_status(400);
  EXPECT_FALSE(client().delete_file(kKey, "files/x"));
  EXPECT_EQ(deletes(), 6u);
  EXPECT_EQ(header(fake.requests().back(), "x-goog-api-key"), kKey.reveal());
}

TEST_F(GeminiFilesApi, GenerateNamesTheModelAsOneSegmentAndEndsAtItsDeadline) {
  const UploadedGeminiFile file{"files/f1", fake.base_url() + "/v1beta/files/f1",
                                "application/pdf"};
  auto output = client().generate(kKey, "../x?y#z", file, "Summarize", {});
  ASSERT_TRUE(output) << std::get<GeminiFailure>(output.error()).message;
  EXPECT_EQ(output->text, "A one-page summary.");
  EXPECT_EQ(output->usage.at("totalTokenCount"), 12u);
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  // Slash, question mark and hash are escaped, so a model name can't add a path segment, a query
  // or a fragment.
  EXPECT_EQ(sent[0].target, "/v1beta/models/..%2Fx%3Fy%23z:generateContent");
  // Compared as text, which also fixes the member order and puts the file part before the prompt.
  EXPECT_EQ(sent[0].body, R"({"contents":[{"parts":[{"file_data":{"file_uri":")" + file.uri +
                              R"(","mime_type":"application/pdf"}},{"text":"Summarize"}]}]})");

  fake.generate_stalls();
  ClientTimings short_limit;
  // Measured on the real clock, so it is kept short; the stalled call takes about this long.
  short_limit.generate_limit = std::chrono::milliseconds(300);
  auto stalled = client(short_limit).generate(kKey, "gemini-3.8-flash", file, "Summarize", {});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(std::get<GeminiFailure>(stalled.error()),
            gemini_transport::provider_failure("gemini_timeout", "The Gemini request timed out.",
                                               "Try again with a stable network connection."));
  auto cancellation = cancellation::AnalysisCancellation::create();
  std::jthread canceler([&] {
    // The three are the answered request, the timed-out one and the one to cancel. Waiting for the
    // third makes sure the cancel meets a request already under way.
    test_support::eventually([&] { return fake.requests().size() == 3; });
    cancellation->cancel();
  });
  auto canceled =
      client().generate(kKey, "gemini-3.8-flash", file, "Summarize", cancellation->token());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(std::holds_alternative<Canceled>(canceled.error()));
}

}  // namespace
}  // namespace caldermoss::artifact_analysis::gemini_client

#pragma once

// Fakes of the outside image and analysis services on the local HTTPS fixture: OpenAI Images,
// and one Gemini host with its interactions, Files API (resumable uploads, processing states,
// deletes) and content generation. The Gemini fake names its files under its own base address,
// as Google names them under its host; its other routes are scripted on its fixture. Every
// request is recorded.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "https_fixture/https_fixture.hpp"

namespace caldermoss::test_support {

// A small valid PNG (1x1), as image replies carry it.
std::string tiny_png();
std::string base64(std::string_view bytes);

// OpenAI Images: generations and edits answer with one image unless scripted otherwise.
class OpenAiImagesFake {
 public:
  OpenAiImagesFake();
  HttpsFixture& https() { return https_; }
  std::string base_url() const { return https_.base_url(); }
  const std::filesystem::path& ca_file() const { return https_.ca_file(); }
  // Both routes answer this way from now on.
  void reply(int status, std::string body, std::chrono::milliseconds delay = {});
  std::vector<RecordedRequest> requests() const { return https_.requests(); }

 private:
  HttpsFixture https_;
};

class GeminiFake {
 public:
  GeminiFake();
  GeminiFake(const GeminiFake&) = delete;
  GeminiFake& operator=(const GeminiFake&) = delete;

  HttpsFixture& https() { return https_; }
  std::string base_url() const { return https_.base_url(); }
  const std::filesystem::path& ca_file() const { return https_.ca_file(); }
  std::vector<RecordedRequest> requests() const { return https_.requests(); }

  struct FileRecord {
    std::string name;
    std::string display_name;
    std::string mime_type;
    std::string bytes;
    bool finalized = false;
  };

  // ---- the Files API ----
  // The session start's x-goog-upload-chunk-granularity (none: the header is left out).
  void chunk_granularity(std::optional<std::string> header);
  // Cuts the connection of the n-th chunk request (counted from 1 over all sessions) without an
  // answer; with `keep`, after its bytes were taken.
  void cut_chunk(int n, bool keep = false);
  // Status answers of "PROCESSING" before a file turns "ACTIVE"; -1: it never does.
  void processing_polls(int n);
  void processing_fails();
  // What a DELETE answers (0: 200 for a known file, 404 otherwise).
  void delete_status(int status);
  // Status of every file status request (0: the file's record).
  void status_reply_status(int status);
  std::vector<FileRecord> files() const;
  std::vector<std::string> deleted() const;

  // ---- content generation ----
  void generate_reply(int status, std::string body);
  // The generate request is held until the fake closes.
  void generate_stalls();

  // ---- interactions ----
  void interaction_reply(int status, std::string body);

 private:
  bool handle(const httplib::Request& req, httplib::Response& res);
  bool files_api(const httplib::Request& req, httplib::Response& res);
  std::string file_json(const FileRecord& file, const std::string& state) const;

  mutable std::mutex mutex_;
  std::optional<std::string> granularity_;
  std::map<int, bool> cut_chunks_;  // chunk request number -> bytes kept
  int chunk_requests_ = 0;
  int processing_polls_ = 0;
  bool processing_fails_ = false;
  int delete_status_ = 0;
  int status_reply_status_ = 0;
  std::map<std::string, int> polls_;
  std::map<std::string, FileRecord> files_;      // by session id and then by name
  std::map<std::string, std::string> sessions_;  // session id -> file name
  std::vector<std::string> deleted_;
  int next_ = 0;
  int generate_status_ = 200;
  std::string generate_body_;
  bool generate_stalls_ = false;
  int interaction_status_ = 200;
  std::string interaction_body_;
  HttpsFixture https_;  // last: its server stops before the state above goes
};

// Closes the connection carrying `req` without an answer.
void drop_connection(const httplib::Request& req);

}  // namespace caldermoss::test_support

#pragma once

// Fakes of the outside media services on the local HTTPS fixture. Each serves its API and the
// files it hands out on one fixture, under the name "localhost" (which its certificate carries),
// so a client reaches it through the guarded layer's test resolver. Every request is recorded.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "https_fixture/https_fixture.hpp"

namespace caldermoss::test_support {

// The start of an MP4 file, enough for a signature check.
std::string tiny_mp4();

class MediaFake {
 public:
  MediaFake() = default;
  MediaFake(const MediaFake&) = delete;
  MediaFake& operator=(const MediaFake&) = delete;
  virtual ~MediaFake() = default;

  HttpsFixture& https() { return https_; }
  const HttpsFixture& https() const { return https_; }
  std::uint16_t port() const;
  // "https://localhost", as clients name this fake.
  static std::string base_url() { return "https://localhost"; }
  const std::filesystem::path& ca_file() const { return https_.ca_file(); }
  std::vector<RecordedRequest> requests() const { return https_.requests(); }

 protected:
  HttpsFixture https_;
};

class TogetherFake final : public MediaFake {
 public:
  TogetherFake();
  ~TogetherFake() override;

  // Polls that answer "in_progress" before the job completes.
  void pending_polls(int n);
  // The submission answer already holds the finished job, so no poll (and no pause) follows.
  void done_on_submission();
  // The job ends "failed" with this error code (none: completes).
  void fails_with(std::optional<std::string> code);
  void account(std::string organization, std::string project);
  std::string video() const { return tiny_mp4(); }

 private:
  bool handle(const httplib::Request& req, httplib::Response& res);
  mutable std::mutex mutex_;
  int pending_polls_ = 0;
  int polls_ = 0;
  bool done_on_submission_ = false;
  std::optional<std::string> failure_;
  std::string organization_ = "org-1";
  std::string project_ = "proj-1";
};

class HiggsfieldFake final : public MediaFake {
 public:
  HiggsfieldFake();
  ~HiggsfieldFake() override;

  static constexpr const char* kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Polls that answer `status` ("in_progress" or "queued") before the final status.
  void pending_polls(int n, std::string status = "in_progress");
  // The status of the job once its pending polls are over ("completed" by default).
  void final_status(std::string status);
  void estimate(std::string usd);
  // The restyle presets answer, as sent (by default two well-formed styles).
  void presets(std::string body);
  static constexpr const char* kPresetsPath = "/models/higgsfield/genjutsu/restyle/v1.0/presets";
  std::string video() const { return tiny_mp4(); }
  // The bodies that reached the upload address, in order.
  std::vector<std::string> uploads() const;

 private:
  bool handle(const httplib::Request& req, httplib::Response& res);
  mutable std::mutex mutex_;
  int pending_polls_ = 0;
  std::string pending_status_ = "in_progress";
  int polls_ = 0;
  std::string final_status_ = "completed";
  std::string estimate_ = "0.25";
  std::string presets_;
  std::vector<std::string> uploads_;
};

}  // namespace caldermoss::test_support

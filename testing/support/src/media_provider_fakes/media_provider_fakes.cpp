/*
 * Imitates two video generation services, each as a handler on the HTTPS fixture that takes a
 * client through submitting a job, polling it and downloading the result. Tests set the outcome
 * through setters, and each fake's mutex guards those settings and its counters against the server
 * threads. Each fake knows a single fixed job id, so every submission leads to the same job and
 * the same poll count. Requests outside the known routes are left to the fixture's scripted
 * replies.
 */
#include "media_provider_fakes/media_provider_fakes.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::test_support {

std::string tiny_mp4() {
  using namespace std::string_literals;
  // The first four bytes give the ftyp box's length, 0x18 or 24: 4 for the length, 8 for
  // "ftypisom", 4 for the version and 8 for "isomiso2". The 64 bytes after it are filler, so this
  // has an MP4's opening but no playable content. The `s` suffix keeps the NUL bytes.
  return "\0\0\0\x18"s + "ftypisom" + "\0\0\x02\0"s + "isomiso2" + std::string(64, '\x01');
}

std::uint16_t MediaFake::port() const {
  const std::string base = https_.base_url();
  // The last colon is the one before the port; the first belongs to "https:".
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

TogetherFake::TogetherFake() {
  https_.handle(
      [this](const httplib::Request& req, httplib::Response& res) { return handle(req, res); });
}

TogetherFake::~TogetherFake() {
  // The callback holds `this`, so it is removed before the fake's own members go.
  https_.handle(nullptr);
}

// The count of polls already made is not reset. With three made, setting 5 leaves two more
// pending, and setting 2 makes the next poll final.
void TogetherFake::pending_polls(int n) {
  std::lock_guard lock(mutex_);
  pending_polls_ = n;
}

void TogetherFake::done_on_submission() {
  std::lock_guard lock(mutex_);
  done_on_submission_ = true;
}

// An empty optional returns the job to success.
void TogetherFake::fails_with(std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(code);
}

void TogetherFake::account(std::string organization, std::string project) {
  std::lock_guard lock(mutex_);
  organization_ = std::move(organization);
  project_ = std::move(project);
}

// The mutex is held for the whole request, so nothing called from here may use the setters, which
// lock it too.
bool TogetherFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const auto json = [&](const nlohmann::json& body) {
    res.status = 200;
    res.set_content(body.dump(), "application/json");
    return true;
  };
  if (req.method == "GET" && req.path == "/v1/whoami")
    return json({{"organization_id", organization_}, {"project_id", project_}});
  // Shared by submission and polling, so a job finished at once looks the same as one finished
  // later. A failure code takes precedence over the video, whose URL leads back to the download
  // route below.
  const auto finished = [&] {
    nlohmann::json job{{"id", "job-1"}, {"model", "ByteDance/Seedance-2.5"}};
    if (failure_) {
      job["status"] = "failed";
      job["error"] = {{"message", "the job failed"}, {"code", *failure_}};
    } else {
      job["status"] = "completed";
      job["outputs"] = {{"video_url", base_url() + "/files/job-1.mp4"}, {"cost", 0.42}};
    }
    return job;
  };
  if (req.method == "POST" && req.path == "/v2/videos") {
    if (done_on_submission_)
      return json(finished());
    return json({{"id", "job-1"}, {"model", "ByteDance/Seedance-2.5"}, {"status", "queued"}});
  }
  if (req.method == "GET" && req.path == "/v2/videos/job-1") {
    if (polls_++ < pending_polls_)
      return json(
          {{"id", "job-1"}, {"model", "ByteDance/Seedance-2.5"}, {"status", "in_progress"}});
    return json(finished());
  }
  if (req.method == "GET" && req.path == "/files/job-1.mp4") {
    res.status = 200;
    res.set_content(tiny_mp4(), "video/mp4");
    return true;
  }
  return false;
}

HiggsfieldFake::HiggsfieldFake()
    : presets_(
          nlohmann::json{{"model", "higgsfield/genjutsu/restyle/v1.0"},
                         {"items",
                          {{{"id", "5f0c3a52-8e1d-4b7a-9c2f-1d3e4a5b6c7d"}, {"name", "Warm film"}},
                           {{"id", "6a1d4b63-9f2e-4c8b-8d3a-2e4f5b6c7d8e"}, {"name", "Ink wash"}}}}}
              .dump()) {
  https_.handle(
      [this](const httplib::Request& req, httplib::Response& res) { return handle(req, res); });
}

HiggsfieldFake::~HiggsfieldFake() {
  https_.handle(nullptr);
}

// `status` is what each pending poll reports; `n` is measured against all polls made so far, not
// just those after this call.
void HiggsfieldFake::pending_polls(int n, std::string status) {
  std::lock_guard lock(mutex_);
  pending_polls_ = n;
  pending_status_ = std::move(status);
}

void HiggsfieldFake::final_status(std::string status) {
  std::lock_guard lock(mutex_);
  final_status_ = std::move(status);
}

void HiggsfieldFake::estimate(std::string usd) {
  std::lock_guard lock(mutex_);
  estimate_ = std::move(usd);
}

// The text is sent as it stands, so a test can also serve a body that is not valid JSON.
void HiggsfieldFake::presets(std::string body) {
  std::lock_guard lock(mutex_);
  presets_ = std::move(body);
}

std::vector<std::string> HiggsfieldFake::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

bool HiggsfieldFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const auto json = [&](const nlohmann::json& body) {
    res.status = 200;
    res.set_content(body.dump(), "application/json");
    return true;
  };
  const std::string status_path = std::string("/requests/") + kRequestId + "/status";
  if (req.method == "POST" && req.path == "/files/generate-upload-url") {
    // With one body stored, the next URL ends in /uploads/2. The number is only a label, since
    // bodies are kept in order of arrival whatever path they were sent to. No route here serves
    // the /public/ address.
    const auto n = std::to_string(uploads_.size() + 1);
    return json({{"upload_url", base_url() + "/uploads/" + n},
                 {"public_url", base_url() + "/public/" + n},
                 {"upload_headers", nlohmann::json::object()}});
  }
  if (req.method == "PUT" && req.path.starts_with("/uploads/")) {
    uploads_.push_back(req.body);
    res.status = 200;
    return true;
  }
  // This has to stand before the last POST rule, which would otherwise take an estimate for a
  // submission.
  if (req.method == "POST" && req.path.starts_with("/estimate/"))
    return json({{"usd", estimate_}});
  if (req.method == "GET" && req.path == kPresetsPath) {
    res.status = 200;
    res.set_content(presets_, "application/json");
    return true;
  }
  // Cutting the 7 characters of "/status" leaves the request's own path, to which "/cancel" is
  // added. Cancelling changes no state, so later polls report what they would have anyway.
  if (req.method == "POST" &&
      req.path == status_path.substr(0, status_path.size() - 7) + "/cancel") {
    res.status = 202;
    return true;
  }
  if (req.method == "GET" && req.path == status_path) {
    nlohmann::json body{{"request_id", kRequestId}};
    if (polls_++ < pending_polls_) {
      body["status"] = pending_status_;
    } else {
      body["status"] = final_status_;
      // Only "completed" brings a video URL and an expiry; any other final status is sent bare.
      if (final_status_ == "completed") {
        body["video"] = {{"url", base_url() + "/files/video.mp4"}};
        body["expires_at"] = "2027-01-01T00:00:00Z";
      }
    }
    return json(body);
  }
  if (req.method == "GET" && req.path == "/files/video.mp4") {
    res.status = 200;
    res.set_content(tiny_mp4(), "video/mp4");
    return true;
  }
  // Any other POST is a submission to a model's route.
  if (req.method == "POST" && !req.path.starts_with("/requests/"))
    return json({{"request_id", kRequestId}});
  // A POST under /requests/ for anything but this job's cancel also ends here, rather than
  // counting as a submission.
  return false;
}

}  // namespace caldermoss::test_support

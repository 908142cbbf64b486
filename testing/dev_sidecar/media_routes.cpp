/*
 * Answers the media-generation requests by testing path and method in a fixed sequence inside one
 * handler. A branch that recognises the request writes the response and returns true; anything
 * else, a known path with another method included, returns false with the response untouched. One
 * mutex covers the readiness record, the two settings values and their revision. Settings reads,
 * writes and refreshes end in the same view builder, so their replies have the same shape.
 */
#include "media_routes.hpp"

#include <mutex>
#include <string_view>

namespace caldermoss::dev_sidecar {
namespace {

constexpr std::string_view kNativePrefix = "/media-generation/native/";

ordered_json credential_status() {
  return ordered_json{{"status", "missing"}, {"checkedAt", nullptr}, {"message", nullptr}};
}

class MediaRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    std::lock_guard lock(mutex_);
    if (req.path == "/media-generation/native/readiness") {
      if (req.method == "PUT") {
        // With exceptions off, malformed text gives a discarded value that is not an object, so it
        // ends in the same 400 as a missing member.
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("readiness")) {
          set_error(res, 400, "media_input_invalid", "A readiness record is required.");
          return true;
        }
        // Parsed again as ordered_json so that the stored record keeps the member order it was
        // sent in, which json would sort; the text has already parsed once, so this throwing
        // overload succeeds.
        readiness_ = ordered_json::parse(req.body)["readiness"];
        set_json(res, 200, ordered_json{{"accepted", true}});
        return true;
      }
      if (req.method == "GET") {
        // Until the first PUT this is a 200 with JSON null, not an error.
        set_json(res, 200, readiness_);
        return true;
      }
    }
    if (req.method == "POST" && req.path.starts_with(kNativePrefix)) {
      const std::string_view rest = std::string_view(req.path).substr(kNativePrefix.size());
      const auto slash = rest.find('/');
      if (slash == std::string_view::npos)
        return false;
      // For a path ending in native/a1/claim, rest is "a1/claim" and action is "claim"; a further
      // slash stays in action, so a1/x/claim matches nothing.
      const std::string_view action = rest.substr(slash + 1);
      if (action == "phase" || action == "result") {
        set_json(res, 200, ordered_json{{"accepted", true}});
        return true;
      }
      if (action == "claim") {
        set_error(res, 404, "media_attempt_unknown", "No media attempt is waiting to be claimed.");
        return true;
      }
      return false;
    }
    if (req.path == "/media-generation/settings") {
      if (req.method == "PUT") {
        const ordered_json body = ordered_json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("music") || !body.contains("video")) {
          set_error(res, 400, "media_settings_invalid", "Music and video settings are required.");
          return true;
        }
        // Both members were checked before either is assigned, so a refused PUT changes nothing.
        music_ = body["music"];
        video_ = body["video"];
        // Counts accepted writes, even ones that repeat the current settings: the first gives 1,
        // and refreshes leave it alone.
        ++revision_;
      } else if (req.method != "GET") {
        return false;
      }
      set_json(res, 200, settings_view());
      return true;
    }
    if (req.method == "POST" && req.path == "/media-generation/refresh") {
      set_json(res, 200, settings_view());
      return true;
    }
    if (req.method == "POST" && req.path == "/media-generation/local-speech") {
      ordered_json states = ordered_json::array();
      for (const char* model : {"kokoro-82m", "chotu-tts-v0.3"}) {
        states.push_back(ordered_json{{"model", model},
                                      {"status", "missing"},
                                      {"bytes", 1},
                                      {"received", 0},
                                      {"message", nullptr}});
      }
      set_json(res, 200, states);
      return true;
    }
    if (req.method == "GET" && req.path == "/media-generation/generations") {
      set_json(res, 200, ordered_json{{"generations", ordered_json::array()}});
      return true;
    }
    return false;
  }

 private:
  // Takes no lock because handle already holds the non-recursive mutex; locking it again here
  // would be undefined behaviour.
  ordered_json settings_view() const {
    return ordered_json{
        {"revision", revision_},
        {"music", music_},
        {"video", video_},
        {"readiness",
         ordered_json{{"credential", credential_status()}, {"models", ordered_json::array()}}},
        {"dependencies",
         ordered_json{{"mediaProbe", "ready"}, {"composition", "ready"}, {"message", nullptr}}},
        {"catalog",
         ordered_json{{"music", ordered_json::array()}, {"video", ordered_json::array()}}},
        {"pricing", ordered_json{{"reviewedAt", "2026-12-01"},
                                 {"currency", "USD"},
                                 {"sourceUrl", "https://example.com/pricing"}}},
    };
  }

  std::mutex mutex_;
  ordered_json readiness_ = nullptr;
  ordered_json music_ = {{"enabled", true}, {"model", "lyria-3.5"}, {"outputFormat", "mp3"}};
  ordered_json video_ = {{"enabled", true},
                         {"model", "gemini-omni-1.2-flash"},
                         {"resolution", "720p"},
                         {"aspectRatio", "16:9"}};
  std::uint64_t revision_ = 0;
};

}  // namespace

std::unique_ptr<RouteFamily> media_routes() {
  return std::make_unique<MediaRoutes>();
}

}  // namespace caldermoss::dev_sidecar

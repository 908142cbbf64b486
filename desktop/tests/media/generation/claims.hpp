/*
 * Builds the JSON of complete media claims, one function per kind of work. speech() holds the full
 * record; omni() and lyria() take a copy of it and change or drop members, while veo() and
 * retrieval_claim() start from omni(). A member added to speech() therefore reaches the other
 * claims unless one of them overrides or erases it. Calls return fresh objects, so a test may
 * alter its claim without touching another's.
 */
#pragma once

// Claims as the agent service sends them, for the tests to vary one member at a time.

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::media_generation::test_claims {

inline const std::string kId = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// 64 characters, the length of a SHA-256 digest in hex; it matches no real file content.
inline const std::string kDigest(64, 'a');

inline nlohmann::json speech(const std::string& id = kId, const std::string& dir = "/stage") {
  return {{"attemptId", id},
          {"operation", "openai_speech"},
          {"modality", "speech"},
          {"model", "gpt-4o-mini-tts"},
          {"mode", "speech"},
          {"prompt", "Hello there."},
          {"speech", {{"voice", "alloy"}, {"speed", 1}}},
          {"output", {{"format", "mp3"}}},
          {"inputs", nlohmann::json::array()},
          {"storeInteraction", false},
          {"staging", {{"outputPath", dir + "/output.mp3"}, {"maxOutputBytes", 1048576}}},
          {"deadlineAt", "2099-01-01T00:00:00Z"}};
}

inline nlohmann::json image_input(const std::string& role = "first_frame",
                                  std::uint64_t size = 100) {
  return {{"role", role},     {"kind", "image"},   {"mimeType", "image/png"},
          {"byteSize", size}, {"sha256", kDigest}, {"path", "/stage/inputs/a.png"}};
}

inline nlohmann::json omni(const std::string& mode = "text_to_video") {
  nlohmann::json c = speech();
  c["operation"] = "omni_interaction";
  c["modality"] = "video";
  c["model"] = "gemini-omni-1.2-flash";
  c["mode"] = mode;
  c["prompt"] = "A fox in snow";
  // The voice settings belong to the speech claim alone, so the copies for video and music drop
  // them.
  c.erase("speech");
  c["output"] = {{"format", "mp4"}};
  c["staging"]["outputPath"] = "/stage/output.mp4";
  return c;
}

inline nlohmann::json veo(const std::string& model = "veo-3.1-generate-preview") {
  nlohmann::json c = omni();
  c["operation"] = "veo_reconcile";
  c["model"] = model;
  c["prompt"] = "";
  // The model is part of the operation's name, so both follow the same argument and cannot drift
  // apart.
  c["providerOperation"] = "models/" + model + "/operations/op-1";
  return c;
}

inline nlohmann::json lyria() {
  nlohmann::json c = speech();
  c["operation"] = "lyria_interaction";
  c["modality"] = "music";
  c["model"] = "lyria-3.5";
  c["mode"] = "music";
  c["prompt"] = "Calm piano";
  c.erase("speech");
  // Output and staging stay as speech() set them, an mp3 at /stage/output.mp3.
  return c;
}

inline nlohmann::json retrieval_claim(const std::string& operation = "omni_retrieve") {
  nlohmann::json c = omni();
  c["operation"] = operation;
  c["retrieval"] = {{"outputFile", "files/out-1"}, {"files", {"files/out-1", "files/in-1"}}};
  return c;
}

}  // namespace caldermoss::media_generation::test_claims

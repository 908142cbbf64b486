/*
 * Answers HTTP requests as two scripted services would, using the encoder, sample image and
 * connection cutter defined first. One fake installs the same canned body on two endpoints. The
 * other installs a handler that tries the file requests first, then two generation endpoints, and
 * returns false for the rest. An upload begins with a POST that creates a session and a file
 * record; chunk requests append bytes to that record, a finalizing one marks it complete, and
 * later GET requests report its state. Setters, getters and request handling share the script and
 * the records under mutex_.
 */
#include "provider_fakes/provider_fakes.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

namespace caldermoss::test_support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string header(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Testing i + 2 < size, not i < size - 2, keeps the unsigned arithmetic from wrapping on inputs
  // shorter than two bytes. Empty input passes through every branch and gives an empty string.
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or above would otherwise widen to a
    // negative number and spoil the bits of its neighbours.
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One byte is left. "M" (0x4D) gives n = 0x4D0000, indices 19 and 16, so "TQ==". With two left,
  // "Ma" gives 19, 22 and 4, so "TWE=".
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string tiny_png() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
      0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // The length is passed because the data holds zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

// Finds the request's socket by its port pair among the process's descriptors and shuts it down
// without closing it, so the descriptor still belongs to the server. Does nothing when no IPv4
// socket below 4096 matches.
void drop_connection(const httplib::Request& req) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
      continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET)
      continue;
    const auto* l = reinterpret_cast<sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    // Both ports must match in this direction: a client in the same process holds a socket with
    // the same two ports swapped, and that one is to be left alone.
    if (ntohs(l->sin_port) == req.local_port && ntohs(p->sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// ---- OpenAI ----

OpenAiImagesFake::OpenAiImagesFake() {
  // The extra braces around the b64_json pair make data an array of one object; with one level
  // fewer it would be the object itself.
  nlohmann::json body = {{"created", 1},
                         {"data", {{{"b64_json", base64(tiny_png())}}}},
                         {"usage",
                          {{"input_tokens", 10},
                           {"output_tokens", 20},
                           {"total_tokens", 30},
                           {"input_tokens_details", {{"text_tokens", 10}, {"image_tokens", 0}}}}}};
  reply(200, body.dump());
}

void OpenAiImagesFake::reply(int status, std::string body, std::chrono::milliseconds delay) {
  https_.reply("POST", "/v1/images/generations", status, body, {}, delay);
  // Only this second call may move the body, as the first still needs it whole.
  https_.reply("POST", "/v1/images/edits", status, std::move(body), {}, delay);
}

// ---- Gemini ----

GeminiFake::GeminiFake() {
  generate_body_ = nlohmann::json{
      {"candidates",
       {{{"content", {{"parts", {{{"text", "A one-page summary."}}}}}}, {"finishReason", "STOP"}}}},
      {"usageMetadata",
       {{"promptTokenCount", 7},
        {"candidatesTokenCount", 5},
        {"totalTokenCount",
         12}}}}.dump();
  nlohmann::json interaction = {
      {"id", "interaction-1"},
      {"status", "completed"},
      {"steps",
       {{{"type", "model_output"},
         {"content",
          {{{"type", "image"}, {"mime_type", "image/png"}, {"data", base64(tiny_png())}}}}}}},
      {"usage", {{"total_tokens", 42}}}};
  interaction_body_ = interaction.dump();
  // The handler keeps this, so the fake must stay at its address for as long as https_ can call
  // it.
  https_.handle(
      [this](const httplib::Request& req, httplib::Response& res) { return handle(req, res); });
}

void GeminiFake::chunk_granularity(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  granularity_ = std::move(value);
}
// Chunk requests are counted from 1 across all sessions, and queries are not counted. With keep,
// the bytes are stored before the connection drops, so a later query reports them; without it they
// are lost.
void GeminiFake::cut_chunk(int n, bool keep) {
  std::lock_guard lock(mutex_);
  cut_chunks_[n] = keep;
}
// Counted for each file: with 2, the first two GETs say PROCESSING and the third ACTIVE. A
// negative number never lets the file leave PROCESSING.
void GeminiFake::processing_polls(int n) {
  std::lock_guard lock(mutex_);
  processing_polls_ = n;
}
void GeminiFake::processing_fails() {
  std::lock_guard lock(mutex_);
  processing_fails_ = true;
}
// Zero restores the ordinary answer, 200 or 404. A status other than 200 leaves the file in place.
void GeminiFake::delete_status(int status) {
  std::lock_guard lock(mutex_);
  delete_status_ = status;
}
void GeminiFake::status_reply_status(int status) {
  std::lock_guard lock(mutex_);
  status_reply_status_ = status;
}
void GeminiFake::generate_reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  generate_status_ = status;
  generate_body_ = std::move(body);
}
void GeminiFake::generate_stalls() {
  std::lock_guard lock(mutex_);
  generate_stalls_ = true;
}
void GeminiFake::interaction_reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  interaction_status_ = status;
  interaction_body_ = std::move(body);
}

std::vector<GeminiFake::FileRecord> GeminiFake::files() const {
  std::lock_guard lock(mutex_);
  std::vector<FileRecord> out;
  for (const auto& [name, file] : files_)
    out.push_back(file);
  return out;
}

std::vector<std::string> GeminiFake::deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

// Takes no lock itself: files_api calls it with mutex_ already held. An empty state leaves the key
// out.
std::string GeminiFake::file_json(const FileRecord& file, const std::string& state) const {
  nlohmann::json out = {{"name", file.name},
                        {"displayName", file.display_name},
                        {"uri", base_url() + "/v1beta/" + file.name},
                        {"mimeType", file.mime_type}};
  if (!state.empty())
    out["state"] = state;
  return out.dump();
}

bool GeminiFake::files_api(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // A unique_lock, since the path that cuts a connection releases it early.
  std::unique_lock lock(mutex_);
  if (req.method == "POST" && path == "/upload/v1beta/files") {
    const std::string session = std::to_string(++next_);
    FileRecord file;
    file.name = "files/f" + session;
    file.mime_type = header(req, "X-Goog-Upload-Header-Content-Type");
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object,
    // and the display name stays empty.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("file") && body["file"].contains("display_name"))
      file.display_name = body["file"]["display_name"].get<std::string>();
    sessions_[session] = file.name;
    // std::move only casts here, so file.name is still intact when it is read as the key.
    files_[file.name] = std::move(file);
    res.status = 200;
    res.set_header("x-goog-upload-url", base_url() + "/upload-session/" + session);
    if (granularity_)
      res.set_header("x-goog-upload-chunk-granularity", *granularity_);
    res.set_content("{}", "application/json");
    return true;
  }
  if (req.method == "POST" && path.starts_with("/upload-session/")) {
    auto session = sessions_.find(path.substr(16));
    if (session == sessions_.end()) {
      res.status = 404;
      return true;
    }
    FileRecord& file = files_[session->second];
    const std::string command = header(req, "X-Goog-Upload-Command");
    if (command == "query") {
      res.status = 200;
      res.set_header("x-goog-upload-size-received", std::to_string(file.bytes.size()));
      return true;
    }
    // With 10 bytes held, a chunk of 8 at offset 6 skips its first 4 and adds 4, making 14. A
    // chunk that starts beyond the held bytes, or ends before their end, adds nothing; the second
    // check also keeps substr within the body.
    const auto offset = std::stoull(header(req, "X-Goog-Upload-Offset"));
    const auto cut = cut_chunks_.find(++chunk_requests_);
    // Bytes already held are not taken twice.
    if ((cut == cut_chunks_.end() || cut->second) && offset <= file.bytes.size() &&
        file.bytes.size() - offset <= req.body.size())
      file.bytes += req.body.substr(file.bytes.size() - offset);
    // A cut request returns here, so a finalizing chunk that is cut does not finalize the file
    // even when its bytes were kept.
    if (cut != cut_chunks_.end()) {
      lock.unlock();
      drop_connection(req);
      res.status = 500;
      return true;
    }
    res.status = 200;
    // This command carries data too, which was appended above, so the size reported includes it.
    if (command == "upload, finalize") {
      file.finalized = true;
      res.set_header("x-goog-upload-size-received", std::to_string(file.bytes.size()));
      res.set_content("{\"file\":" + file_json(file, "PROCESSING") + "}", "application/json");
    }
    return true;
  }
  if (path.starts_with("/v1beta/files/")) {
    // Drops "/v1beta/" but keeps "files/", as the records are keyed by names such as "files/f1".
    const std::string name = path.substr(8);
    auto found = files_.find(name);
    if (req.method == "DELETE") {
      // Every attempt is recorded, also one that is answered with an error or names an unknown
      // file.
      deleted_.push_back(name);
      res.status = delete_status_ != 0 ? delete_status_ : (found != files_.end() ? 200 : 404);
      if (res.status == 200 && found != files_.end())
        files_.erase(found);
      return true;
    }
    if (req.method == "GET") {
      // A forced status comes before the lookup and the count, so it uses up none of the scripted
      // polls.
      if (status_reply_status_ != 0) {
        res.status = status_reply_status_;
        return true;
      }
      if (found == files_.end()) {
        res.status = 404;
        return true;
      }
      const int polls = polls_[name]++;
      std::string state = "ACTIVE";
      // Failure wins over any polls still left to answer with PROCESSING.
      if (processing_fails_)
        state = "FAILED";
      else if (processing_polls_ < 0 || polls < processing_polls_)
        state = "PROCESSING";
      res.status = 200;
      res.set_content(file_json(found->second, state), "application/json");
      return true;
    }
  }
  return false;
}

bool GeminiFake::handle(const httplib::Request& req, httplib::Response& res) {
  // files_api has released mutex_ by the time it returns, so the branches below can lock it again.
  if (files_api(req, res))
    return true;
  const std::string& path = req.path;
  if (req.method == "POST" && path == "/v1beta/interactions") {
    std::lock_guard lock(mutex_);
    res.status = interaction_status_;
    res.set_content(interaction_body_, "application/json");
    return true;
  }
  if (req.method == "POST" && path.starts_with("/v1beta/models/") &&
      path.ends_with(":generateContent")) {
    bool stall = false;
    {
      std::lock_guard lock(mutex_);
      stall = generate_stalls_;
      res.status = generate_status_;
      res.set_content(generate_body_, "application/json");
    }
    // The wait comes after the lock's scope, or setters, getters and other requests would block
    // for as long as the stall lasts.
    if (stall)
      https_.wait_closing(std::chrono::minutes(10));
    return true;
  }
  // Anything else is the fixture's: scripted, or 404.
  return false;
}

}  // namespace caldermoss::test_support

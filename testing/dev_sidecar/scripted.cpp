/*
 * Lets a test replace replies, record requests and inject events through plain files. A lookup
 * re-reads the script file, picks the first entry that fits method and target and still has uses
 * left, and copies it into a Match; serve then turns that Match into a delayed, held, dropped,
 * cut-off, repeated or ordinary reply. The request log appends one JSON object per line.
 * Separately, a polling loop copies finished lines of an events file to stdout until it is asked
 * to stop.
 */
#include "scripted.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "task_environment_routes.hpp"

namespace caldermoss::dev_sidecar {

namespace {

// Closes the accepted connection that carries this request, so the client gets no reply at all.
void drop_connection(const httplib::Request& req) {
  // The request gives no descriptor, so the open ones are searched for the socket with the same
  // pair of ports, starting after the three standard streams. Descriptors that are no sockets fail
  // getsockname, and listening sockets fail getpeername.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
      continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
      continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET)
      continue;
    const auto* l = reinterpret_cast<sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    // The socket is shut down but not closed, because the server still owns the descriptor;
    // closing it here could let its number be reused under the server.
    if (ntohs(l->sin_port) == req.local_port && ntohs(p->sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

void RequestLog::append(const ordered_json& entry) {
  if (path_.empty())
    return;
  std::lock_guard lock(mutex_);
  // Opened and closed for each entry, so a line is in the file as soon as append returns.
  std::ofstream out(path_, std::ios::app | std::ios::binary);
  // Invalid UTF-8 is replaced, as dump would otherwise throw on it.
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

void RequestLog::append_request(const httplib::Request& req) {
  ordered_json entry;
  entry["method"] = req.method;
  entry["path"] = req.target;
  ordered_json headers = ordered_json::object();
  for (const auto& [k, v] : req.headers) {
    // These names are added by the HTTP library and were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    headers[k] = v;
  }
  entry["headers"] = headers;
  entry["body"] = logged_body(req);
  append(entry);
}

// A match uses up one turn of its entry, so call this once per request. The target is compared
// whole, query included.
std::optional<ScriptedRoutes::Match> ScriptedRoutes::find(const std::string& method,
                                                          const std::string& target) {
  if (path_.empty())
    return std::nullopt;
  std::lock_guard lock(mutex_);
  reload();
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const json& r = routes_[i];
    if (!r.is_object())
      continue;
    if (r.value("method", std::string{}) != method)
      continue;
    if (r.value("path", std::string{}) != target)
      continue;
    if (r.contains("times") && r["times"].is_number_integer()) {
      // With `times` 2 the entry serves two requests and is then skipped, so a later entry for the
      // same path takes over. This is how a sequence of replies is scripted.
      if (used_[i] >= r["times"].get<long long>())
        continue;
    }
    ++used_[i];
    Match m;
    m.status = r.value("status", 200);
    // `raw` wins over `body`, and `rawBase64` further down replaces both, along with the content
    // type.
    if (r.contains("raw") && r["raw"].is_string()) {
      m.body = r["raw"].get<std::string>();
      m.content_type = "text/plain";
    } else if (r.contains("body")) {
      m.body = r["body"].dump();
    }
    // A reply of another type than JSON or text, such as a font file.
    if (r.contains("contentType") && r["contentType"].is_string())
      m.content_type = r["contentType"].get<std::string>();
    m.delay_ms = r.value("delayMs", 0);
    if (r.contains("heldUntil") && r["heldUntil"].is_string())
      m.held_until = r["heldUntil"].get<std::string>();
    m.drop = r.value("drop", false);
    m.truncate = r.value("truncate", false);
    if (r.contains("repeat") && r["repeat"].is_number_unsigned())
      m.repeat = r["repeat"].get<std::uint64_t>();
    // A body of any bytes, such as text that is not UTF-8, given as base64.
    if (r.contains("rawBase64") && r["rawBase64"].is_string()) {
      const auto text = r["rawBase64"].get<std::string>();
      std::string bytes(text.size(), '\0');
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()));
      // EVP_DecodeBlock counts padding as decoded zero bytes. "aGk=" returns 3, and taking off 1
      // leaves the two bytes of "hi". A failed decode returns a negative number and gives an empty
      // body.
      const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) - padding : 0);
      m.body = std::move(bytes);
      m.content_type = r.value("contentType", std::string("application/octet-stream"));
    }
    if (r.contains("headers") && r["headers"].is_object()) {
      for (const auto& [name, value] : r["headers"].items()) {
        if (value.is_string())
          m.headers.emplace_back(name, value.get<std::string>());
      }
    }
    if (r.contains("contentLength") && r["contentLength"].is_number_unsigned())
      m.content_length = r["contentLength"].get<std::uint64_t>();
    return m;
  }
  return std::nullopt;
}

// Runs under the lock held by find. A missing file clears everything, so a script that comes back
// later starts with fresh counts.
void ScriptedRoutes::reload() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    routes_ = json::array();
    content_.clear();
    used_.clear();
    return;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Unchanged text keeps the use counts; without this test each lookup would reset them and
  // `times` would never run out.
  if (text == content_)
    return;
  content_ = text;
  routes_ = json::parse(text, nullptr, false);
  // Text that does not parse, such as a half-written file, counts as no routes until the content
  // changes again.
  if (!routes_.is_array())
    routes_ = json::array();
  used_.assign(routes_.size(), 0);
}

// Waits first, then drops or replies. Only one body form applies: a declared length comes before
// truncation, and truncation before repetition. The bodies are held by shared_ptr because the
// library calls the providers after this function has returned.
void serve(const ScriptedRoutes::Match& m, const httplib::Request& req, httplib::Response& res) {
  if (m.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(m.delay_ms));
  // Blocks this request until the named file exists; there is no time limit.
  while (!m.held_until.empty() && !std::filesystem::exists(m.held_until))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (m.drop) {
    drop_connection(req);
    res.status = 500;
    return;
  }
  res.status = m.status;
  for (const auto& [name, value] : m.headers)
    res.set_header(name, value);
  if (m.content_length) {
    // Declares the length it was given and sends what the body holds, then breaks off if short.
    auto body = std::make_shared<std::string>(m.body);
    res.set_content_provider(
        static_cast<std::size_t>(*m.content_length), m.content_type,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // With the body "abc" and a declared length of 10, three bytes are sent; the next call
          // has offset 3 and returns false, which ends the connection early. A body longer than
          // declared is cut by the min.
          if (offset < body->size()) {
            sink.write(body->data() + offset, std::min(length, body->size() - offset));
            return true;
          }
          return false;
        });
  } else if (m.truncate) {
    // Promise more bytes than are sent, then break off.
    auto body = std::make_shared<std::string>(m.body);
    // The 64 extra bytes are never sent, so the client always sees the reply end too soon, even
    // with an empty body.
    res.set_content_provider(body->size() + 64, m.content_type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < body->size()) {
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                               }
                               return false;
                             });
  } else if (m.repeat != 1) {
    // A large reply is streamed from the one copy of its body, never built whole, and chunked:
    // the client learns its size only by reading it.
    auto body = std::make_shared<std::string>(m.body);
    // Shared so that copies of the callback count down together, and so that the non-mutable
    // lambda can change it. A repeat of 0 ends the reply without any data.
    auto left = std::make_shared<std::uint64_t>(m.repeat);
    res.set_chunked_content_provider(m.content_type,
                                     [body, left](std::size_t, httplib::DataSink& sink) {
                                       if (*left == 0 || body->empty()) {
                                         sink.done();
                                         return true;
                                       }
                                       --*left;
                                       return sink.write(body->data(), body->size());
                                     });
  } else {
    res.set_content(m.body, m.content_type);
  }
}

// Reopens the file on each pass, so it may appear after the loop has started. A stop request is
// noticed between passes, and text without a final newline is not written.
void follow_events(const std::string& path, std::stop_token stop) {
  std::string pending;
  std::streamoff offset = 0;
  while (!stop.stop_requested()) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      in.seekg(offset);
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Counts the bytes read, not the lines written, because an unfinished line is already in
      // `pending` and must not be read twice.
      offset += static_cast<std::streamoff>(chunk.size());
      pending += chunk;
      std::size_t nl;
      // If "ab" arrives first and "c\n" later, nothing is written until the newline, and then
      // "abc" goes out as one line.
      while ((nl = pending.find('\n')) != std::string::npos) {
        write_stdout_line(std::string_view(pending).substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace caldermoss::dev_sidecar

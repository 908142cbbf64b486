// nlohmann first: the headers below use its types in templates.
#include "sidecar/loopback_client/loopback_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "locking/locking.hpp"
#include "result/try.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "wiping_allocator/wiping_allocator.hpp"

namespace caldermoss::sidecar::loopback_client {

namespace {

// Sends one HTTP request at a time per slot to the agent service and turns its answer into a value
// or a fixed failure text. loopback_request checks the path and joins address and token, the
// builder methods add body, headers and limits, and send runs the transfer on a slot borrowed from
// the process-wide pool. During it libcurl hands header lines to on_header and body chunks to
// on_body, which fill one Transfer on the stack of send. The finished Reply then goes through
// ensure_success_response before its body is parsed, so a refused request is reported by its
// status or message, not as unreadable JSON.
constexpr long kIdleSeconds = 4;
constexpr std::string_view kAuthorizationPrefix = "Authorization: Bearer ";
constexpr std::size_t kMaxIdle = 8;
// How long one wait on the transfer may last before the deadline and stop token are checked again.
constexpr auto kSlice = std::chrono::milliseconds(20);

// One pooled transfer slot: a multi handle keeps the idle connection of the last transfer in its
// cache, so taking a slot back reuses that connection.
struct Slot {
  // Both handles are owned here. The destructor detaches the easy handle first, then frees it,
  // then frees the multi handle, which closes the cached connection with it. Either may be null
  // when creation failed halfway.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (multi && easy)
      curl_multi_remove_handle(multi, easy);
    if (easy)
      curl_easy_cleanup(easy);
    if (multi)
      curl_multi_cleanup(multi);
  }
};

// The pool of idle slots. A slot belongs to exactly one exchange between take and give_back, so
// the handles themselves are used without the lock; the mutex guards only the list.
class Client {
 public:
  // Takes the slot given back last, whose connection is the least likely to have aged out. The
  // lock ends before new handles are made, so a slow setup does not hold up other requests. Gives
  // null when libcurl cannot create a handle.
  std::unique_ptr<Slot> take() {
    {
      locking::Lock lock(mutex_);
      if (!idle_.empty()) {
        auto slot = std::move(idle_.back());
        idle_.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (!slot->multi || !slot->easy)
      return nullptr;
    // One cached connection per slot, so the limit on idle slots also limits the idle connections.
    curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  // With kMaxIdle slots already waiting, the slot is not stored and its destructor closes the
  // connection. The pool limits idle slots only: a ninth simultaneous exchange still gets a slot
  // of its own.
  void give_back(std::unique_ptr<Slot> slot) {
    locking::Lock lock(mutex_);
    if (idle_.size() < kMaxIdle)
      idle_.push_back(std::move(slot));
  }

 private:
  locking::Mutex mutex_;
  std::vector<std::unique_ptr<Slot>> idle_ CALDERMOSS_GUARDED_BY(mutex_);
};

// Holds either a client or the text that says why there is none; `failure` is empty when `client`
// is set.
struct ClientCell {
  std::unique_ptr<Client> client;
  std::string failure;
};

// Filled by the first request of the process and never replaced.
const ClientCell& client_cell() {
  // A function-local static, so concurrent first callers wait for a single initialisation. A
  // failed one is not tried again: from then on loopback_request keeps returning the same failure.
  static const ClientCell cell = [] {
    ClientCell c;
    if (!wiping_allocator::install().curl) {
      c.failure = std::string(kReconnectingText);
    } else {
      c.client = std::make_unique<Client>();
    }
    return c;
  }();
  return cell;
}

// What the two libcurl callbacks share with send during one exchange. `headers_done` and
// `sink_stopped` let send tell a reply that broke off late, and can still be judged, from one that
// never properly arrived.
struct Transfer {
  Reply reply;
  bool headers_done = false;
  std::size_t cap = kDefaultReplyCap;
  const LoopbackRequest::BodySink* sink = nullptr;
  bool sink_stopped = false;
};

// Called by libcurl for each piece of body; returning anything but the piece's size aborts the
// transfer. The status decides where the piece goes, which works because the status line has
// reached on_header before the first body byte.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->sink != nullptr && t->reply.status >= 200 && t->reply.status <= 299) {
    if ((*t->sink)(t->reply, std::string_view(data, n)))
      return n;
    // Tells send that the abort was the sink's wish, so the reply is handed back as incomplete and
    // not as a transport failure.
    t->sink_stopped = true;
    return 0;
  }
  // Compared by subtraction so that no sum can overflow; the stored body never exceeds the cap, so
  // the difference cannot wrap. With a cap of 1000 and 900 bytes stored, a chunk of 100 is kept
  // and one of 101 aborts.
  if (n > t->cap - t->reply.body.size()) {
    // Returning short aborts the transfer; what arrived so far is released at once.
    t->reply.body_too_large = true;
    std::string().swap(t->reply.body);
    return 0;
  }
  t->reply.body.append(data, n);
  return n;
}

// Strips blanks on both sides and the line end that libcurl leaves on a header line. The result is
// a view into the argument, so on_header copies it at once.
std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Called by libcurl once per header line, including the status line and the blank line that ends
// the block. It reports the whole line as consumed, so no header content aborts a transfer from
// here.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx or a redirect) starts a fresh header set.
    t->reply.headers.clear();
    t->headers_done = false;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      // Reads the three characters after the first space: for "HTTP/1.1 404 Not Found" the space
      // is at 8, and positions 9 to 11 give 4, 40, 404.
      unsigned code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t->reply.status = static_cast<std::uint16_t>(code);
    }
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx block does not count, because the real status is still
    // to come.
    if (t->reply.status >= 200)
      t->headers_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->reply.headers.emplace_back(std::string(trim_http(line.substr(0, colon))),
                                  std::string(trim_http(line.substr(colon + 1))));
  }
  return size * count;
}

// A line break in a name or value would start another header line, and a NUL would cut the line
// short when it is passed on as a C string. send refuses the whole request in either case.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

SidecarResponseError SidecarResponseError::transport() {
  return SidecarResponseError{std::string(kReconnectingText), std::nullopt};
}

std::string request_transport_error() {
  return std::string(kReconnectingText);
}
std::string invalid_response_error() {
  return std::string(kUnreadableReplyText);
}

// Lists every Method without a default label, so the compiler can warn when a new one is missing
// here. send uses the text as the verb for methods other than GET and POST.
std::string_view to_string(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::delete_:
      return "DELETE";
  }
  return "GET";
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name))
      return v;
  }
  return std::nullopt;
}

// Goes on to the SecretBuffer overload, so plain text and secret bodies are stored and sent the
// same way.
LoopbackRequest& LoopbackRequest::json_body(std::string compact_json) {
  return json_body(secret::SecretBuffer::take(compact_json));
}

// A second call replaces the body and adds no second Content-Type. The check sees only headers set
// so far, so a caller with a type of its own must call header before json_body.
LoopbackRequest& LoopbackRequest::json_body(secret::SecretBuffer compact_json) {
  body_ = std::move(compact_json);
  const bool has_type = std::any_of(headers_.begin(), headers_.end(), [](const auto& h) {
    return text::ascii_iequals(h.first, "Content-Type");
  });
  if (!has_type)
    headers_.emplace_back("Content-Type", "application/json");
  return *this;
}

LoopbackRequest& LoopbackRequest::json_body(const json::Value& value) {
  auto text = json::write(value);
  if (!text) {
    // The fluent chain has no way to return an error, so the fault is remembered and send answers
    // with SendError::transport before anything goes out. A later json_body does not clear it.
    body_fault_ = true;
    return *this;
  }
  return json_body(std::move(*text));
}

// Appends without looking for an earlier header of the same name, so two calls send two lines. The
// text is checked only in send.
LoopbackRequest& LoopbackRequest::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

LoopbackRequest& LoopbackRequest::max_reply_bytes(std::size_t bytes) {
  max_reply_bytes_ = bytes;
  return *this;
}

LoopbackRequest& LoopbackRequest::stream_success_body(BodySink sink) {
  sink_ = std::move(sink);
  return *this;
}

// Everything that can be refused without the network is checked first: client, body, header text,
// then stop token and deadline. A request that is both stopped and expired reports `stopped`. The
// method is const and changes no member, so the same request can be sent again.
std::expected<Reply, SendError> LoopbackRequest::send(const async_runtime::Deadline& deadline,
                                                      std::stop_token stop) const {
  const ClientCell& cell = client_cell();
  if (!cell.client || body_fault_)
    return std::unexpected(SendError::transport);
  if (!valid_header_value(authorization_.reveal().substr(kAuthorizationPrefix.size()))) {
    return std::unexpected(SendError::transport);
  }
  for (const auto& [k, v] : headers_) {
    if (!valid_header_value(k) || !valid_header_value(v)) {
      return std::unexpected(SendError::transport);
    }
  }
  if (stop.stop_requested())
    return std::unexpected(SendError::stopped);
  if (deadline.expired())
    return std::unexpected(SendError::elapsed);

  auto slot = cell.client->take();
  if (!slot)
    return std::unexpected(SendError::transport);
  CURL* easy = slot->easy;
  // Clears the options of the slot's previous exchange, among them pointers to a Transfer and a
  // body that no longer exist. The open connection stays, since the multi handle's cache holds it.
  curl_easy_reset(easy);

  Transfer transfer;
  transfer.cap = max_reply_bytes_;
  if (sink_)
    transfer.sink = &sink_;
  curl_slist* headers = nullptr;
  // The slist copies the line; its copy is wiped before it is freed.
  {
    // libcurl wants a NUL-terminated string, so the terminator is added to a clone and the member
    // stays as it is. This line must be the first of the list: the wipe after the transfer covers
    // only the first entry.
    secret::SecretBuffer line = authorization_.buffer().clone();
    line.append(std::string_view("\0", 1));
    headers = curl_slist_append(headers, line.reveal().data());
  }
  for (const auto& [k, v] : headers_) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  // libcurl would add "Expect: 100-continue" to larger bodies; loopback needs no round trip.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  // The path was checked segment by segment; libcurl must not resolve dots in it.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // A declared length over the cap is refused before any of the body is read; a streamed body
  // is bounded by its sink instead.
  if (!sink_)
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_bytes_));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  // An empty proxy together with the "*" exception overrides proxy settings from the environment,
  // which could otherwise carry the token off this machine.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  // A redirect is handed back as its 3xx reply, which ensure_success_response then treats as a
  // failure.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  // libcurl sends a request again when a pooled connection turns out closed before any answer.
  // That is harmless for reads, but a request that changes something must reach the agent service
  // at most once (a save, a claim or a delete that arrived twice is answered as a conflict or
  // done twice), so those take a connection of their own, on which nothing is retried.
  if (method_ != Method::get)
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  switch (method_) {
    case Method::get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::post:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    default:
      // The temporary string may go right after the call because libcurl copies this option.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(to_string(method_)).c_str());
      break;
  }
  if (body_) {
    // libcurl keeps only the pointer given as POSTFIELDS, so `body_` must stay unchanged until the
    // transfer ends. The explicit size lets the body hold any byte, as libcurl then does not look
    // for a terminator.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_->empty() ? "" : body_->reveal().data());
  } else if (method_ == Method::post) {
    // Without POSTFIELDS libcurl would ask its read callback, by default standard input, for the
    // body of a POST. An empty string of size 0 sends an empty body instead.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  // Set when this loop gives up on the exchange; `result` holds libcurl's own verdict and is
  // meaningful only while `early` is empty.
  std::optional<SendError> early;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(slot->multi, easy) != CURLM_OK) {
    early = SendError::transport;
  } else {
    bool done = false;
    while (!done) {
      int running = 0;
      if (curl_multi_perform(slot->multi, &running) != CURLM_OK) {
        early = SendError::transport;
        break;
      }
      int queued = 0;
      // Only this slot's easy handle is attached, so a DONE message can only be about this
      // transfer. The queue is read to its end.
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done)
        break;
      // The exchange went first; only an unfinished one is measured against the limits.
      if (stop.stop_requested()) {
        early = SendError::stopped;
        break;
      }
      if (deadline.expired()) {
        early = SendError::elapsed;
        break;
      }
      // Waits no longer than the deadline allows. With 0.4 ms left the cast gives 0, which is
      // raised to 1 so that the loop does not spin; with 5 s left it waits 20 ms. Socket activity
      // ends the wait sooner.
      const auto wait = std::min<async_runtime::Duration>(deadline.remaining(), kSlice);
      const auto ms = std::max<long long>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
      curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(ms), nullptr);
    }
    curl_multi_remove_handle(slot->multi, easy);
  }
  // The handle refers to the list without owning it, so the reference goes before the list is
  // wiped and freed.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (headers)
    OPENSSL_cleanse(headers->data, std::strlen(headers->data));
  curl_slist_free_all(headers);

  if (early) {
    // An abandoned transfer leaves its connection in an unknown state: drop the slot with it.
    return std::unexpected(*early);
  }
  // A length declared over the cap ends the transfer before on_body could set the flag, so it is
  // set here and both ways of exceeding the cap look alike to the caller.
  if (result == CURLE_FILESIZE_EXCEEDED)
    transfer.reply.body_too_large = true;
  if (result != CURLE_OK) {
    // A reply that outgrew the cap is judged by its status; its body is gone.
    const bool judged =
        transfer.headers_done || transfer.reply.body_too_large || transfer.sink_stopped;
    // A connection lost after only "100 Continue" has status 100 and is a transport failure. One
    // lost in the middle of a 200 body returns that reply with body_complete false. Either way the
    // slot is not pooled again.
    if (!judged || transfer.reply.status < 200)
      return std::unexpected(SendError::transport);
    transfer.reply.body_complete = false;
    return std::move(transfer.reply);
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  transfer.reply.status = static_cast<std::uint16_t>(code);
  // Last use of `easy` must lie before this: once the slot is back, another thread may take it and
  // reset the handle.
  cell.client->give_back(std::move(slot));
  return std::move(transfer.reply);
}

void prepare() {
  (void)client_cell();
}

// Fails with user text, not a SendError, since no exchange has begun. The token is joined to its
// prefix inside a SecretBuffer, so no ordinary string holds the complete header.
std::expected<LoopbackRequest, std::string> loopback_request(const SidecarConnection& connection,
                                                             Method method, std::string_view path) {
  const ClientCell& cell = client_cell();
  if (!cell.client)
    return std::unexpected(cell.failure);
  if (!valid_request_path(path))
    return std::unexpected(request_transport_error());
  LoopbackRequest request;
  request.method_ = method;
  request.url_ = fmt::format("http://{}:{}{}", connection.host, connection.port, path);
  secret::SecretBuffer auth = secret::SecretBuffer::copy_of(kAuthorizationPrefix);
  auth.append(connection.token.reveal());
  request.authorization_ = secret::SecretString(std::move(auth));
  return request;
}

namespace {
// "." or "..", also with either dot written as %2E, which servers resolve like the dot itself.
bool dot_segment(std::string_view segment) {
  // Counts dots in either spelling: ".%2E" gives 2 and is a dot segment, "..." stops at the third
  // and is an ordinary name, ".a" stops at the letter. An empty segment gives 0 and is left to the
  // caller's own check.
  int dots = 0;
  while (!segment.empty()) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && text::ascii_iequals(segment.substr(0, 3), "%2e")) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    if (++dots > 2)
      return false;
  }
  return dots > 0;
}
}  // namespace

// Walks the segments between slashes after cutting off query and fragment, so "/a?x=/../b" passes
// on "/a" alone. "/" and "/a/" are refused because their last segment is empty.
bool valid_request_path(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with('/'))
    return false;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty() || dot_segment(segment))
      return false;
    if (slash == std::string_view::npos)
      return true;
    path.remove_prefix(slash + 1);
  }
}

std::expected<std::string, SegmentError> encode_path_segment(std::string_view input) {
  if (input.empty())
    return std::unexpected(SegmentError::empty);
  // encode_component leaves dots as they are, so these two must be caught here. A value of "%2e"
  // needs no check: its percent sign is encoded and it becomes "%252e".
  if (input == "." || input == "..")
    return std::unexpected(SegmentError::dot_segment);
  return encode_component(input);
}

// Works on bytes, not characters: "a/b" becomes "a%2Fb", and the two UTF-8 bytes of "é" become
// "%C3%A9". Text that is already encoded is encoded again, so each value must pass through once.
std::string encode_component(std::string_view input) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size());
  for (const char ch : input) {
    // A plain char may be negative for bytes from 0x80 up, and the shift below would then give an
    // index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string status_line(std::uint16_t status) {
  // The array size is written out and must grow with each added pair. A size larger than the list
  // would leave zeroed entries, and status 0 would then match one with an empty phrase.
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 58> kPhrases{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
  }};
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 4> kMore{{
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  }};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status)
      return fmt::format("{} {}", status, phrase);
  }
  for (const auto& [code, phrase] : kMore) {
    if (code == status)
      return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::string status_text(std::uint16_t status) {
  return "sidecar request returned " + status_line(status);
}

namespace {

using B = SidecarErrorBody;
// Strange members are skipped so that the agent service may add details to its error body without
// the message being lost.
constexpr auto kErrorBody = json::record::fields<B>(
    json::record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false},
    json::record::optional<json::record::Text>("error", &B::error),
    json::record::optional<json::record::Text>("message", &B::message));

}  // namespace

std::expected<SidecarErrorBody, json::ReadError> read_error_body(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text, reply_read_options()));
  return json::record::read(kErrorBody, value);
}

// Checks the status only: a 2xx reply with an incomplete body passes, so callers that read the
// body must look at body_complete themselves.
std::expected<Reply, SidecarResponseError> ensure_success_response_detailed(Reply reply) {
  if (reply.status >= 200 && reply.status <= 299)
    return reply;
  SidecarResponseError failure{status_text(reply.status), std::nullopt};
  // A body that broke off is judged as far as it came; an unreadable one leaves the status text.
  const std::string text = text::lossy_utf8(reply.body);
  if (auto body = read_error_body(text)) {
    // The code is kept even when the message is blank. A 409 with error "busy" and message "  "
    // gives code "busy" and the text "sidecar request returned 409 Conflict".
    failure.code = std::move(body->error);
    if (body->message && !text::trim(*body->message).empty()) {
      failure.message = std::move(*body->message);
    }
  }
  return std::unexpected(std::move(failure));
}

std::expected<Reply, std::string> ensure_success_response(Reply reply) {
  auto checked = ensure_success_response_detailed(std::move(reply));
  if (!checked)
    return std::unexpected(std::move(checked.error().message));
  return std::move(*checked);
}

json::ReadOptions reply_read_options() {
  json::ReadOptions options;
  // 1 GiB, far above the default cap of 16 MiB, so in practice the exchange's own cap decides. A
  // caller that raises max_reply_bytes beyond this still meets the limit here.
  options.max_bytes = std::size_t{1} << 30;
  options.max_depth = kReplyMaxDepth;
  options.unknown_members = json::UnknownMembers::ignore;
  return options;
}

// Starts from reply_read_options, so a change there, such as to the size limit, reaches these
// options too.
json::ReadOptions pass_through_read_options() {
  json::ReadOptions options = reply_read_options();
  options.max_depth = kPassThroughMaxDepth;
  options.duplicate_members = json::DuplicateMembers::last_wins;
  return options;
}

std::expected<json::Value, std::string> read_json_response(Reply reply) {
  return read_json_value(std::move(reply), pass_through_read_options());
}

// The status is judged before completeness, so a refused reply that broke off still gives its own
// message or status text. Broken-off and unparsable success bodies both give the unreadable-reply
// text.
std::expected<json::Value, std::string> read_json_value(Reply reply,
                                                        const json::ReadOptions& options) {
  CALDERMOSS_TRY(checked, ensure_success_response(std::move(reply)));
  if (!checked.body_complete)
    return std::unexpected(invalid_response_error());
  auto value = json::parse(checked.body, options);
  if (!value)
    return std::unexpected(invalid_response_error());
  return std::move(*value);
}

// The result is inverted compared with its neighbours: a string means failure, nothing means
// success. `read` runs at most once, and only on a complete, parsed 2xx body; the template relies
// on a true answer meaning that its record is filled.
std::optional<std::string> detail::read_reply_value(
    Reply reply, const std::function<bool(const json::Value&)>& read) {
  auto checked = ensure_success_response(std::move(reply));
  if (!checked)
    return std::move(checked.error());
  if (!checked->body_complete)
    return invalid_response_error();
  auto value = json::parse(checked->body, reply_read_options());
  if (!value || !read(*value))
    return invalid_response_error();
  return std::nullopt;
}

// Any other JSON value, even an empty object or false, counts as an unreadable reply, so an
// unexpected answer is not taken for success.
std::expected<void, std::string> read_null_response(Reply reply) {
  CALDERMOSS_TRY(value, read_json_response(std::move(reply)));
  if (!value.is_null())
    return std::unexpected(invalid_response_error());
  return {};
}

}  // namespace caldermoss::sidecar::loopback_client

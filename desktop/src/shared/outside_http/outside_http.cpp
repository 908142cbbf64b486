/*
 * Sends one HTTPS request through libcurl and returns either the reply or a failure sorted by how
 * far the exchange got. The send function checks the request, sets up an easy handle, then drives
 * it in short slices so that a stop, a refusing keep_going or a deadline can end it early. While
 * it runs, libcurl calls the header and body callbacks, which record status, headers, body and the
 * reason for any abort in one Exchange on the stack of send. Afterwards send reads those flags
 * together with libcurl's result code, because a deliberate abort and a broken connection can look
 * alike in the code alone. All state belongs to a single call, and the request must outlive it,
 * since libcurl and the callbacks point into it.
 */
#include "shared/outside_http/outside_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "text/text.hpp"
#include "wiping_allocator/wiping_allocator.hpp"

namespace caldermoss::outside_http {
namespace {

// Asked at the start of every send; a false answer ends it before any libcurl handle is made.
bool global_ready() {
  return wiping_allocator::install().curl;
}

// How long one wait on the transfer lasts before the stop token and the deadline are looked at.
constexpr auto kSlice = std::chrono::milliseconds(20);

// Both callbacks receive this as their user pointer, so it must stay in place until the transfer
// is over. The kept body is never longer than cap, which the size check in on_body relies on.
struct Exchange {
  std::string body;
  std::size_t cap = 0;
  // Points at the request's body_cap, which may be an empty function, so it is tested for a target
  // before being called.
  const std::function<std::size_t(std::uint16_t)>* cap_for = nullptr;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  bool cap_chosen = false;
  bool too_large = false;
  // Set when the callback aborted because the cap is 0; send turns that abort into a success,
  // unlike the one marked by too_large.
  bool body_unwanted = false;
  const Request* streaming = nullptr;  // set when the caller takes the body piece by piece
  bool head_reported = false;
  bool sink_refused = false;
};

// Hands the final head to the streaming caller once; false when it wants no more.
bool report_head(Exchange* x) {
  // A later call repeats the first answer without calling on_head again, so both the body callback
  // and the end of send may call this.
  if (x->head_reported)
    return !x->sink_refused;
  x->head_reported = true;
  if (x->streaming->on_head && !x->streaming->on_head(x->status, x->headers))
    x->sink_refused = true;
  return !x->sink_refused;
}

// Strips blanks from both ends, and line endings from the back only: " text/html\r\n" becomes
// "text/html".
std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl calls this once per complete header line, with the line ending included and no
// terminating NUL, hence the view built from the length.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx) starts a fresh header set.
    x->headers_done = false;
    x->headers.clear();
    const auto sp = line.find(' ');
    x->status = 0;
    // The three characters after the first space are the code: in "HTTP/1.1 200 OK" the space is
    // at 8, so positions 9 to 11 build 2, 20, 200. A line too short for that leaves the status at
    // 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i)
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      // Bounded at 999 before narrowing, so a large value cannot wrap into a plausible status.
      x->status = static_cast<std::uint16_t>(std::min(code, 999u));
    }
  } else if (line == "\r\n" || line == "\n") {
    x->headers_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Names in lower case, so callers compare them plainly.
    std::string name(trim_http(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Repeated names are kept as separate entries in arrival order; Response::header returns the
    // first.
    x->headers.emplace_back(std::move(name), std::string(trim_http(line.substr(colon + 1))));
  }
  return size * count;
}

// libcurl goes on only if the returned count equals n; a different one ends the transfer with
// CURLE_WRITE_ERROR. Each refusal therefore sets its own flag first, so that send can tell why.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (x->streaming != nullptr) {
    if (!report_head(x) || !x->streaming->on_chunk(std::string_view(data, n))) {
      x->sink_refused = true;
      // An empty piece has to return 1 here, since 0 would equal n and count as accepted.
      return n == 0 ? 1 : 0;
    }
    return n;
  }
  // The cap is chosen at the first piece of body, when on_header has already stored the final
  // status, and stays fixed for the rest.
  if (!x->cap_chosen) {
    x->cap_chosen = true;
    if (x->cap_for != nullptr && *x->cap_for)
      x->cap = (*x->cap_for)(x->status);
  }
  if (x->cap == 0) {
    // The caller wants the status only: stop at the first byte of the body.
    x->body_unwanted = true;
    return n == 0 ? 0 : n - 1;
  }
  // Written as a subtraction because the sum of both sizes could overflow; the body never exceeds
  // the cap, so the difference cannot go below zero. With a cap of 10 and 8 bytes kept, 2 more fit
  // and 3 are refused.
  if (n > x->cap - x->body.size()) {
    x->too_large = true;
    // Swapping with a temporary gives the memory back at once, which clear would not promise.
    std::string().swap(x->body);
    return n == 0 ? 0 : n - 1;
  }
  x->body.append(data, n);
  return n;
}

// Adds the extra authority to the store libcurl built from the system's bundle.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  // The user pointer is the path string held by send, which outlives the handshake. A file that
  // cannot be loaded fails the connection instead of going on with the system's authorities alone.
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// CR or LF would end the header line early and start another; NUL would cut short the C string
// given to libcurl.
bool clean_header_text(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    // Every line is wiped before it is freed: one of them may carry a credential.
    for (curl_slist* item = list; item != nullptr; item = item->next)
      OPENSSL_cleanse(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
  }
  // The append copies the line and returns the head of the list. On failure it returns null and
  // leaves the old list intact, so list is replaced only on success and the destructor still frees
  // what was added.
  bool add(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr)
      return false;
    list = next;
    return true;
  }
};

// Frees without wiping; used for the address lists, while header lines go through HeaderList.
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

Failure failure(FailureKind kind, std::string description, std::uint16_t status = 0) {
  return Failure{kind, std::move(description), status};
}

// Covers name lookup and connecting only. A failed TLS handshake does not count, because by then a
// connection existed.
bool connect_failure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_RESOLVE_PROXY;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Why the loop ended before libcurl reported a result; the result code is meaningful only with
// none.
enum class Early { none, stopped, elapsed, broken };

// Runs the transfer in slices, so a stop or the caller's deadline ends it promptly.
Early perform(CURL* easy, const Request& request, CURLcode& result) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
    return Early::broken;
  Early early = Early::none;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      early = Early::broken;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    // Checked before the stop and the deadline, so a transfer that has just finished keeps its
    // result even if either came in the same slice.
    if (done)
      break;
    if (request.stop.stop_requested() || (request.keep_going && !request.keep_going())) {
      early = Early::stopped;
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
    if (request.deadline) {
      if (request.deadline->expired()) {
        early = Early::elapsed;
        break;
      }
      // The last slice is shortened to the time left: with 7 ms remaining the wait is 7 ms, not
      // 20.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                request.deadline->remaining()));
    }
    // Returns early when a socket is ready. The floor of 1 ms keeps a remainder that rounds down
    // to 0 from turning the loop into a busy spin.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())),
                    nullptr);
  }
  // The easy handle belongs to send, so it is detached before the multi handle is cleaned up; this
  // also drops a transfer still under way.
  curl_multi_remove_handle(multi.get(), easy);
  return early;
}

}  // namespace

std::optional<std::uint64_t> declared_length(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // Borrows the lookup of Response through a temporary holding a copy of the headers; the text
  // found is returned by value and outlives it.
  const auto text = Response{0, {}, headers}.header("content-length");
  if (!text)
    return std::nullopt;
  return text::decimal_u64(*text);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Sizes are compared first because std::equal reads as many characters from name as k has.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

std::expected<Response, Failure> send(const Settings& settings, const Request& request) {
  if (!global_ready())
    return std::unexpected(failure(FailureKind::transport, "the HTTP client could not start"));
  if (!request.url.starts_with("https://"))
    return std::unexpected(failure(FailureKind::transport, "only https addresses are allowed"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return std::unexpected(failure(FailureKind::transport, "the HTTP client could not start"));
  CURL* h = easy.get();

  HeaderList headers;
  if (request.credential_header) {
    const auto& [name, value] = *request.credential_header;
    if (!clean_header_text(name) || !clean_header_text(value.reveal()))
      return std::unexpected(failure(FailureKind::transport, "a header value is not sendable"));
    secret::SecretBuffer line = secret::SecretBuffer::copy_of(name);
    line.append(": ");
    line.append(value.reveal());
    // libcurl expects a C string, so the terminator is added by hand.
    line.append(std::string_view("\0", 1));
    if (!headers.add(line.reveal().data()))
      return std::unexpected(failure(FailureKind::transport, "out of memory"));
  }
  for (const auto& [name, value] : request.headers) {
    if (!clean_header_text(name) || !clean_header_text(value))
      return std::unexpected(failure(FailureKind::transport, "a header value is not sendable"));
    if (!headers.add(fmt::format("{}: {}", name, value).c_str()))
      return std::unexpected(failure(FailureKind::transport, "out of memory"));
  }
  // No 100-continue round trip, and no Accept-Encoding that would invite a compressed body.
  headers.add("Expect:");

  Exchange x;
  x.cap = request.max_body_bytes;
  x.cap_for = &request.body_cap;
  if (request.on_chunk)
    x.streaming = &request;
  // Declared after the handle, so they go before it; the handle lets go of them first.
  const auto make_list = [](const std::vector<std::string>& entries) {
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& entry : entries) {
      if (curl_slist* next = curl_slist_append(list.get(), entry.c_str()); next != nullptr) {
        (void)list.release();
        // Appending to a non-empty list returns the same head, so the pointer is released first;
        // otherwise reset would free the list it is about to hold.
        list.reset(next);
      }
    }
    return list;
  };
  const auto pin_list = make_list(request.resolve);
  const auto detour_list = make_list(request.connect_to);
  curl_slist* pins = pin_list.get();
  curl_slist* detours = detour_list.get();
  char errors[CURL_ERROR_SIZE] = {};
  const std::string ca_file =
      settings.extra_ca_file ? settings.extra_ca_file->string() : std::string();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (pins != nullptr)
    curl_easy_setopt(h, CURLOPT_RESOLVE, pins);
  if (detours != nullptr)
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, detours);
  // Raised to at least 1 ms, since libcurl reads 0 as a request for its own default connect
  // timeout.
  if (request.connect_limit)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.connect_limit->count())));
  // Left out when body_cap decides, as the cap is unknown until the status arrives, and when
  // streaming, where no cap applies.
  if (request.max_body_bytes > 0 && !request.body_cap && x.streaming == nullptr) {
    // A declared length over the cap is refused before any of the body arrives.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  // This choice wins over extra_ca_file, which is ignored when both are given.
  if (settings.only_authorities_pem) {
    // This bundle and no other: the system's authorities are not consulted.
    const std::string& pem = *settings.only_authorities_pem;
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca_file);
  }
  // A missing body still yields a non-null pointer; with a null one, libcurl would ask a read
  // callback for the data of a POST.
  const std::string_view body = request.body ? std::string_view(*request.body) : "";
  switch (request.method) {
    case Method::get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::post:
    case Method::put:
      // PUT is sent as a POST with the method word replaced, so both take their body from memory
      // the same way.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (request.method == Method::put)
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      // The explicit size lets the body contain NUL bytes. The data is not copied, so the
      // request's string must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      break;
    case Method::delete_:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      // Setting POSTFIELDS makes libcurl treat the request as a POST, but the custom method keeps
      // DELETE on the wire; without a body neither option is set.
      if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      }
      break;
  }

  CURLcode result = CURLE_OK;
  const Early early = perform(h, request, result);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  if (early == Early::stopped) {
    Failure f = failure(FailureKind::transport, "the exchange was stopped");
    f.stopped = true;
    return std::unexpected(std::move(f));
  }
  // Takes the status on_header recorded, which is 0 if no status line had arrived.
  if (early == Early::elapsed)
    return std::unexpected(failure(FailureKind::timed_out, "the deadline passed", x.status));
  if (early == Early::broken)
    return std::unexpected(failure(FailureKind::transport, "the HTTP client could not run"));
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  const auto status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 999));

  // Tested before the result code, because a refusal reaches libcurl as a write error and would
  // otherwise be described in its words.
  if (x.sink_refused)
    return std::unexpected(
        failure(FailureKind::body_broken, "the receiver refused the body", status));
  // The deliberate stop at the first body byte counts as a complete reply, with an empty body.
  const bool unwanted_body = x.body_unwanted && x.headers_done && !x.too_large;
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && unwanted_body)) {
    if (status < 100)
      return std::unexpected(failure(FailureKind::transport, "no HTTP status was received"));
    // A body-less reply still shows its head to a streaming caller.
    if (x.streaming != nullptr && !report_head(&x))
      return std::unexpected(
          failure(FailureKind::body_broken, "the receiver refused the body", status));
    return Response{status, std::move(x.body), std::move(x.headers)};
  }
  // Either libcurl refused the declared length, or on_body ran past the cap while reading.
  if (result == CURLE_FILESIZE_EXCEEDED || x.too_large)
    return std::unexpected(failure(FailureKind::body_too_large, "the reply was too large", status));
  std::string description =
      errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(result));
  // Comes before the body check, so running out of time halfway through a body is timed_out, not
  // body_broken.
  if (result == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(failure(FailureKind::timed_out, std::move(description), status));
  // A final status with complete headers means only the body was lost. A connection lost after a
  // 200 head is body_broken; one lost after a mere 100 is a transport failure.
  if (x.headers_done && status >= 200)
    return std::unexpected(failure(FailureKind::body_broken, std::move(description), status));
  Failure f = failure(FailureKind::transport, std::move(description));
  f.connect_failed = connect_failure(result);
  return std::unexpected(std::move(f));
}

std::expected<Response, Failure> send_trusting_only(std::string_view authorities_pem,
                                                    const Request& request) {
  Settings settings;
  settings.only_authorities_pem = std::string(authorities_pem);
  return send(settings, request);
}

}  // namespace caldermoss::outside_http

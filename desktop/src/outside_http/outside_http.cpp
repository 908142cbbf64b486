/*
 * Makes https requests through libcurl, either gathering one whole reply in memory (send) or
 * feeding a GET response to a handler as it arrives (stream). Both bypass proxies, leave redirects
 * unfollowed, take their trust roots from apply_trust and return errors as a Failure value.
 * libcurl calls back into plain functions with a pointer to an Exchange or Stream on the caller's
 * stack. When a callback cuts a transfer short, libcurl reports just a write error, so the flags
 * left in that struct must be read together with the result code to learn the reason.
 */
#include "outside_http/outside_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>

namespace caldermoss::outside_http {
namespace {

// The static is initialised once, even with several threads calling, so libcurl's global setup
// runs a single time. A failure is remembered too and is not retried.
bool global_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// State shared between send and its callbacks. The body never grows past cap, and a cap of 0 means
// that only the status and headers are wanted.
struct Exchange {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t cap = 0;
  bool headers_done = false;
  bool too_large = false;
  bool body_unwanted = false;
};

// libcurl calls this once per header line, including status lines and the blank line that ends a
// block. Names are lowercased and values trimmed: "Content-Type: text/html\r\n" is stored as
// "content-type" and "text/html". A line without a colon is skipped, and the full size is returned
// so that the transfer goes on.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): only the last one's headers count.
    x->headers_done = false;
    x->headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    x->headers_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
      value.remove_suffix(1);
    x->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (x->cap == 0) {
    // The caller wants the status only: stop at the first byte of the body.
    x->body_unwanted = true;
    // Returning any count other than n makes libcurl abort with a write error; n - 1 differs from
    // n for every n above 0. send recognises this abort through body_unwanted and treats it as
    // success.
    return n == 0 ? 0 : n - 1;
  }
  // Written as a subtraction so that the sum cannot overflow; the body is never longer than cap,
  // so it cannot wrap either. With a cap of 10 and 8 bytes held, 2 more fit exactly, while 3 set
  // too_large.
  if (n > x->cap - x->body.size()) {
    x->too_large = true;
    // Swapping with an empty string gives the memory back at once, which clear() need not do.
    std::string().swap(x->body);
    return n == 0 ? 0 : n - 1;
  }
  x->body.append(data, n);
  return n;
}

// Adds the extra authority to the store libcurl built from the system's bundle.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// A CR or LF would end the header line and let the rest be taken as another header, and a NUL
// would cut the text short because libcurl takes it as a C string.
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
  // libcurl copies the line and returns null if it runs out of memory, leaving the old list as it
  // was. The result is tested before it replaces the head; otherwise the old lines would be lost
  // without being wiped or freed.
  bool add(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr)
      return false;
    list = next;
    return true;
  }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// A status of 0 means that the failure carries no HTTP status.
Failure failure(FailureKind kind, std::string description, std::uint16_t status = 0) {
  return Failure{kind, std::move(description), status};
}

// `ca_file` must outlive the exchange: libcurl keeps a pointer to it.
void apply_trust(CURL* h, const Settings& settings, const std::string& ca_file) {
  if (settings.only_authorities_pem) {
    // This bundle and no other: the system's authorities are not consulted.
    const std::string& pem = *settings.only_authorities_pem;
    // CURL_BLOB_COPY makes libcurl take its own copy, so the PEM text need not outlive this call.
    // The const_cast is there only because the struct's field is not const.
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!ca_file.empty()) {
    // Used only when no exclusive bundle was given, which takes precedence over the extra file.
    // With neither, libcurl's default trust applies.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca_file);
  }
}

// State shared between stream and its callbacks. Once answered is set, on_response has been called
// and is not called again; stopped means that the handler asked to end.
struct Stream {
  const StreamHandler* handler = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint16_t status = 0;
  bool answered = false;
  bool stopped = false;
};

std::uint16_t status_of(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  const auto space = line.find(' ');
  // Three characters must follow the space. In "HTTP/2 200" the space is at 6 and the length is
  // 10, which is just enough; anything shorter gives 0.
  if (space == std::string_view::npos || line.size() < space + 4)
    return 0;
  unsigned value = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9')
      return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint16_t>(value);
}

// Gathers headers until the blank line and then hands them over in one call. For a 103 followed by
// a 200, the first blank line is passed over because 103 is below 200, the next status line clears
// the interim headers, and the second blank line calls on_response.
size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Stream*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    x->headers.clear();
    x->status = status_of(line);
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // Interim answers (1xx) are followed by the real one.
    if (x->status >= 200 && !x->answered) {
      x->answered = true;
      if (!x->handler->on_response(x->status, x->headers)) {
        x->stopped = true;
        return 0;
      }
    }
    return n;
  }
  // Borrows on_header to split and trim this one line, using a throwaway Exchange so that the two
  // kinds of state stay apart.
  Exchange parsed;
  on_header(data, size, count, &parsed);
  for (auto& header : parsed.headers)
    x->headers.push_back(std::move(header));
  return n;
}

// Each piece goes straight to the handler, with no cap and no copy. The span points into libcurl's
// buffer, so the handler must copy whatever it wants to keep.
size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Stream*>(user);
  const std::size_t n = size * count;
  if (n == 0)
    return 0;
  if (!x->handler->on_data(
          std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n))) {
    x->stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

// Compares exactly, and the stored names are lowercase, so callers must ask for "content-type" and
// not "Content-Type". When a name occurs more than once, the first value is returned.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name)
      return value;
  }
  return std::nullopt;
}

// Blocks until the exchange ends or the time limit passes. An HTTP error status such as 404 is
// still a Response; Failure is for exchanges that did not complete.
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
    // The credential line is put together in a SecretBuffer and not by fmt::format, which would
    // leave a copy in an ordinary string. The NUL is appended by hand because libcurl expects a C
    // string.
    secret::SecretBuffer line = secret::SecretBuffer::copy_of(name);
    line.append(": ");
    line.append(value.reveal());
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
  char errors[CURL_ERROR_SIZE] = {};
  const std::string ca_file =
      settings.extra_ca_file ? settings.extra_ca_file->string() : std::string();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // An empty string turns proxies off even when the environment names one.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A redirect comes back as an ordinary 3xx response, so the headers, credential included, are
  // not sent on to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The body is kept as it was sent, so max_body_bytes counts the bytes received and not an
  // expanded form.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // libcurl reads a limit of 0 as no limit, so the option is skipped and on_body deals with a cap
  // of 0. A reply that declares no length is also held to the cap there.
  if (request.max_body_bytes > 0) {
    // A declared length over the cap is refused before any of the body arrives.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  apply_trust(h, settings, ca_file);
  if (request.method == Method::post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The fallback is "" and not a null pointer, because with null POSTFIELDS libcurl would ask a
    // read callback for the body. libcurl does not copy this data, so request.body has to stay
    // unchanged until the transfer ends.
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode result = curl_easy_perform(h);
  // headers is declared after easy and so is destroyed first; this makes the handle let go of the
  // list before then.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  const auto status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 999));

  // The second case is the deliberate stop for a status-only request. It counts as success only if
  // the header block was complete.
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && x.body_unwanted && x.headers_done)) {
    if (status < 100)
      return std::unexpected(failure(FailureKind::transport, "no HTTP status was received"));
    return Response{status, std::move(x.body), std::move(x.headers)};
  }
  // Two routes lead here: a declared length over the cap, and a running total that passed it. The
  // second arrives as a write error, so it must be tested before the body_broken case below, which
  // it would also match.
  if (result == CURLE_FILESIZE_EXCEEDED || x.too_large)
    return std::unexpected(failure(FailureKind::body_too_large, "the reply was too large", status));
  std::string description =
      errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(result));
  // Tested before the broken-body case, so a timeout halfway through a body is still reported as
  // timed_out, along with the status already received.
  if (result == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(failure(FailureKind::timed_out, std::move(description), status));
  if (x.headers_done && status >= 200)
    return std::unexpected(failure(FailureKind::body_broken, std::move(description), status));
  return std::unexpected(failure(FailureKind::transport, std::move(description)));
}

// Runs on the calling thread, and the handler is called from there too. Unlike send it limits only
// the time to connect, so an open stream can last indefinitely; ending it is up to the server, an
// error or the handler.
std::expected<StreamEnd, Failure> stream(const Settings& settings, const StreamRequest& request,
                                         const StreamHandler& handler) {
  if (!global_ready())
    return std::unexpected(failure(FailureKind::transport, "the HTTP client could not start"));
  if (!request.url.starts_with("https://"))
    return std::unexpected(failure(FailureKind::transport, "only https addresses are allowed"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi)
    return std::unexpected(failure(FailureKind::transport, "the HTTP client could not start"));
  CURL* h = easy.get();

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!clean_header_text(name) || !clean_header_text(value))
      return std::unexpected(failure(FailureKind::transport, "a header value is not sendable"));
    if (!headers.add(fmt::format("{}: {}", name, value).c_str()))
      return std::unexpected(failure(FailureKind::transport, "out of memory"));
  }
  headers.add("Expect:");

  Stream x;
  x.handler = &handler;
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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  apply_trust(h, settings, ca_file);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return std::unexpected(failure(FailureKind::transport, "the HTTP client could not start"));
  CURLcode result = CURLE_OK;
  bool done = false;
  // A tick of zero or less becomes 1 ms, so the loop does not spin without waiting.
  const int wait_ms = static_cast<int>(std::max<long long>(1, request.tick.count()));
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    // A finished transfer is reported only through this queue, and the result must be copied out
    // before the handle is removed, since the message does not outlive that.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || x.stopped)
      break;
    // Called on every pass that leaves the transfer running. The poll below returns early when
    // data arrives, so ticks can come more often than the tick length and are no measure of time.
    if (!handler.on_tick()) {
      x.stopped = true;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // Checked before the result, because a stop from within a callback also shows up as a write
  // error that would otherwise be reported as a failure.
  if (x.stopped)
    return StreamEnd::stopped;
  if (result == CURLE_OK && done) {
    if (!x.answered)
      return std::unexpected(failure(FailureKind::transport, "no HTTP status was received"));
    return StreamEnd::completed;
  }
  std::string description =
      errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(result));
  if (result == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(failure(FailureKind::timed_out, std::move(description), x.status));
  // Once the handler has seen the response, a later error means that the body broke off. Before
  // that it is a transport failure, reported without a status.
  if (x.answered)
    return std::unexpected(failure(FailureKind::body_broken, std::move(description), x.status));
  return std::unexpected(failure(FailureKind::transport, std::move(description)));
}

// Puts the given PEM text in place of the system's authorities for this one request, with every
// other setting left at its default.
std::expected<Response, Failure> send_trusting_only(std::string_view authorities_pem,
                                                    const Request& request) {
  Settings settings;
  settings.only_authorities_pem = std::string(authorities_pem);
  return send(settings, request);
}

}  // namespace caldermoss::outside_http

/*
 * Makes an authority and a server certificate in memory, writes the authority's certificate to a
 * temporary directory, and runs a TLS server on a loopback port in its own thread. Requests reach
 * dispatch(), which records them, offers them to the handler if one is set, and then looks for a
 * scripted reply. One mutex guards the replies, the record, the handler and the closing flag,
 * which test and server threads share. Destruction announces closing first, then stops the server
 * and joins its thread.
 */
#include "https_fixture/https_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace caldermoss::test_support {
namespace {

// With these deleters, an exception from require() still frees the keys and certificates made so
// far.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// The "hash" value is computed from the certificate's public key, so the key has to be set before
// this is called. X509_add_ext stores a copy, which is why the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by the issuer (itself when null).
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
               EVP_PKEY* issuer_key, bool authority) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The validity begins an hour in the past, so a slightly slow clock still accepts the
  // certificate, and ends one day (86400 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For a self-signed certificate the issuer name is copied from its own subject, so the subject
  // must be filled in first. The caller then passes the certificate's own key as `issuer_key`.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // Clients match the host against these names, so the address used in base_url() has to be
    // among them.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. X509_sign returns the signature's size, or 0 on failure.
  require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

}  // namespace

HttpsFixture::HttpsFixture() {
  // Each authority has a name of its own, so a client may trust several fixtures at once.
  static std::atomic<long> made{0};
  const long serial = ++made;
  const std::string ca_name =
      "Caldermoss Test Authority " + std::to_string(::getpid()) + "-" + std::to_string(serial);
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), ca_name.c_str(), serial, nullptr, ca_key.get(), true);
  Key server_key = new_key();
  Cert server_cert = make_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);

  ca_file_ = dir_.path() / "test-authority.pem";
  FILE* out = std::fopen(ca_file_.c_str(), "w");
  require(out != nullptr, "authority file");
  // The result is kept until the file is closed, so a failed write does not leak the handle when
  // require() throws.
  const bool written = PEM_write_X509(out, ca.get()) == 1;
  std::fclose(out);
  require(written, "authority file");

  server_ = std::make_unique<httplib::SSLServer>(server_cert.get(), server_key.get());
  require(server_->is_valid(), "TLS server");
  // The callback holds `this`, which stays valid because the fixture cannot be copied and its
  // destructor joins the server thread.
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  // Binding happens here rather than in the thread, so base_url() has the real port once the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The checks come before the thread starts: if the constructor threw afterwards, the destructor
  // body would not run, and destroying a joinable std::thread ends the process.
  require(port_ > 0, "listening");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listening_done_ = true;
  });
}

HttpsFixture::~HttpsFixture() {
  {
    // Closing is announced before the stop, since the join would otherwise wait for replies still
    // held by a delay. Setting the flag under the mutex keeps a waiter from missing the wake-up
    // between its check and its sleep.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  closing_cv_.notify_all();
  // The server ignores a stop that comes before its loop has begun, so a fixture dropped right
  // after it was made would wait for ever: stop once the loop runs (or has ended on its own).
  while (!listening_done_) {
    if (server_->is_running()) {
      server_->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (thread_.joinable())
    thread_.join();
}

std::string HttpsFixture::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// A second reply for the same method and target replaces the first, even while the server is
// running.
void HttpsFixture::reply(const std::string& method, const std::string& target,
                         ScriptedReply scripted) {
  std::lock_guard lock(mutex_);
  replies_[{method, target}] = std::move(scripted);
}

std::vector<RecordedRequest> HttpsFixture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsFixture::handle(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

bool HttpsFixture::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

// Returns at once if closing has already begun; a wake-up for any other reason goes back to
// waiting for the rest of the limit.
bool HttpsFixture::wait_closing(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return closing_cv_.wait_for(lock, limit, [this] { return closing_; });
}

void HttpsFixture::dispatch(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mutex_);
  RecordedRequest recorded{req.method, req.target, {}, req.body};
  for (const auto& [name, value] : req.headers) {
    // httplib's own bookkeeping headers are not part of what the client sent.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT")
      recorded.headers.emplace(name, value);
  }
  for (const auto& [name, field] : req.files)
    recorded.form_fields.emplace(name, field.content);
  // Recorded before any answer is given, so a test that has received a reply will find its request
  // in requests().
  requests_.push_back(std::move(recorded));
  if (handler_) {
    // The handler is copied and run unlocked because it may call closing() or wait_closing(),
    // which take this same non-recursive mutex. A later handle() call therefore affects only
    // requests that have not reached this point.
    Handler handler = handler_;
    lock.unlock();
    if (handler(req, res))
      return;
    lock.lock();
  }
  const auto found = replies_.find({req.method, req.target});
  if (found == replies_.end()) {
    res.status = 404;
    res.set_content(R"({"error":"not scripted"})", "application/json");
    return;
  }
  // A copy is needed because the wait below releases the mutex, and reply() may replace the entry
  // meanwhile. If closing cuts the delay short, the reply is still filled in.
  const ScriptedReply scripted = found->second;
  if (scripted.delay.count() > 0)
    closing_cv_.wait_for(lock, scripted.delay, [this] { return closing_; });
  res.status = scripted.status;
  for (const auto& [name, value] : scripted.headers)
    res.set_header(name, value);
  if (scripted.chunked) {
    // The provider runs after dispatch() has returned, so it owns its copy of the body. Five bytes
    // go out as two and then three.
    res.set_chunked_content_provider(scripted.content_type,
                                     [body = scripted.body](std::size_t, httplib::DataSink& sink) {
                                       // In two writes: a reader's running total stops it.
                                       const std::size_t half = body.size() / 2;
                                       sink.write(body.data(), half);
                                       sink.write(body.data() + half, body.size() - half);
                                       sink.done();
                                       return true;
                                     });
    return;
  }
  res.set_content(scripted.body, scripted.content_type);
}

}  // namespace caldermoss::test_support

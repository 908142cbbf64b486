/*
 * Answers image-attempt requests and writes what is delivered into a staging directory. handle
 * splits the path after the prefix into an attempt and an action, and deliveries go through stage,
 * a result image being decoded from base64 first. A false return means the request was not taken
 * and the response is untouched.
 */
#include "image_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace caldermoss::dev_sidecar {
namespace {

constexpr std::string_view kPrefix = "/image-generation/native/";

std::string decode_base64(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    // Characters outside the alphabet, such as '=' padding and line breaks, are skipped, so
    // decoding has no failure case.
    if (v < 0)
      continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    // For "TWFu", T (19) and W (22) make 12 bits holding 1238; shifting right by 4 yields 77, 'M',
    // and 4 bits wait for the next character. Fewer than 8 bits left at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

class ImageRoutes final : public RouteFamily {
 public:
  explicit ImageRoutes(std::string staging) : staging_(std::move(staging)) {}

  bool handle(const httplib::Request& req, httplib::Response& res) override {
    // Readiness is a PUT, so it has to be matched before the check below turns away everything but
    // POST.
    if (req.method == "PUT" && req.path == "/image-generation/native/readiness") {
      set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    if (req.method != "POST" || !req.path.starts_with(kPrefix))
      return false;
    const std::string_view rest = std::string_view(req.path).substr(kPrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
      return false;
    const std::string attempt(rest.substr(0, slash));
    const std::string_view action = rest.substr(slash + 1);
    if (action == "phase") {
      set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    if (action.starts_with("file/")) {
      stage(attempt + "-" + std::string(action.substr(5)), req.body);
      set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    if (action == "result") {
      const json body = json::parse(req.body, nullptr, false);
      if (body.is_object() && body.contains("image") && body["image"].is_string())
        stage(attempt + ".image", decode_base64(body["image"].get<std::string>()));
      set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    return false;
  }

 private:
  void stage(const std::string& name, std::string_view bytes) const {
    // A slash or a leading dot in the name is refused, which keeps the file directly inside the
    // staging directory.
    if (staging_.empty() || name.find('/') != std::string::npos || name.starts_with("."))
      return;
    ::mkdir(staging_.c_str(), 0700);
    const std::string path = staging_ + "/" + name;
    // O_TRUNC lets a repeated delivery replace the earlier file, and O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return;
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0)
        break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  std::string staging_;
};

}  // namespace

std::unique_ptr<RouteFamily> image_routes(std::string staging_dir) {
  return std::make_unique<ImageRoutes>(std::move(staging_dir));
}

}  // namespace caldermoss::dev_sidecar

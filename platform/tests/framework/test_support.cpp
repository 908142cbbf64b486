/*
 * Builds the fixtures the framework tests run on: a complete Context with configuration, access
 * list and embedded assets, and helpers for Unix-domain sockets. The compressed asset bytes live
 * in one function-local static table, made on first use and shared by every context, because the
 * asset rows point into it. Both socket helpers go through address_of, so bind and connect read a
 * path the same way.
 */
#include "test_support.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace caldermoss::platform::testing {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

struct Table {
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<EmbeddedAsset> rows;
};

const Table& table() {
  static const Table t = [] {
    Table out;
    out.keys = {"/index.html", "/assets/app.js", "/brand/mark.svg", "/docs-page.html"};
    std::vector<std::string> content = {std::string(kIndexHtml), "console.log('hi');", "<svg/>",
                                        "<p>docs</p>"};
    for (auto& c : content)
      out.data.push_back(brotli_compress(bytes(c)));
    // Keys and data are complete here, so no later growth moves what the rows refer to. Returning
    // the table moves the outer vectors at most, which leaves their elements where they are.
    for (std::size_t i = 0; i < out.keys.size(); ++i) {
      out.rows.push_back({out.keys[i], out.data[i].data(), out.data[i].size()});
    }
    return out;
  }();
  return t;
}

}  // namespace

Context make_context(std::vector<std::string> granted) {
  Context ctx;
  ctx.config.product_name = "Caldermoss";
  ctx.config.version = "0.9.0";
  ctx.config.identifier = "com.example.caldermoss.test";
  WindowConfig main;
  main.label = "main";
  main.title = "Caldermoss";
  main.maximized = true;
  main.visible = false;
  ctx.config.windows.push_back(main);
  ctx.package_info.name = "Caldermoss";
  ctx.package_info.version = *parse_semver("0.9.0");
  ResolvedAccess access;
  for (auto& name : granted)
    access.allowed[name] = {Grant::local_window("main")};
  // Both loops assign instead of appending, so a name that is also in `granted` still ends with
  // one grant.
  for (auto key : kMainWindowFrameworkOperations) {
    access.allowed[std::string(key)] = {Grant::local_window("main")};
  }
  ManifestCollection manifests;
  for (auto& [k, m] : framework_manifests())
    manifests.emplace(k, m);
  ctx.access =
      std::make_shared<const AccessControl>(*AccessControl::create(manifests, std::move(access)));
  ctx.assets = std::make_shared<const EmbeddedAssets>(table().rows,
                                                      std::vector<std::string>{"'sha256-abc'"});
  return ctx;
}

namespace {

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

// bind creates the socket file and close does not remove it. As listen is not called, a later
// connect finds the file but is refused.
void make_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address_of(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("could not bind " + path.string());
  ::close(fd);
}

int connect_to(const std::filesystem::path& path, std::chrono::seconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address_of(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Set after the connect, so it bounds reads and not the connect itself. A timeout of zero means
  // reads wait without limit.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace caldermoss::platform::testing

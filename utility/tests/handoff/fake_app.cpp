// Stands in for `app` launched with the save-for-uninstall flag, and for the running copy that
// answers it. What it does is chosen by FAKE_APP_MODE; it writes what it was given to
// FAKE_APP_RECORD: one line per argument after the program name, then the request's content
// and permission bits.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void write_reply(const std::string& path, const void* bytes, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    std::exit(90);
  if (size > 0 && ::write(fd, bytes, size) != static_cast<ssize_t>(size))
    std::exit(91);
  ::close(fd);
}

void write_pid(const std::string& path, std::uint32_t pid) {
  write_reply(path, &pid, sizeof pid);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = env("FAKE_APP_MODE");
  const std::string data = env("FAKE_APP_DATA");
  const std::string token = argc > 2 ? argv[2] : "";
  const std::string request = data + "/.uninstall-" + token;
  const std::string reply = request + ".done";

  std::ofstream record(env("FAKE_APP_RECORD"));
  for (int i = 1; i < argc; ++i)
    record << argv[i] << '\n';
  std::ifstream in(request, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  struct stat st {};
  ::stat(request.c_str(), &st);
  record << content.str() << '\n' << std::oct << (st.st_mode & 07777) << '\n';
  record.close();

  if (mode == "reply-self") {
    write_pid(reply, static_cast<std::uint32_t>(::getpid()));
  } else if (mode.starts_with("reply-pid:")) {
    write_pid(reply, static_cast<std::uint32_t>(std::stoul(mode.substr(10))));
  } else if (mode == "reply-short") {
    write_reply(reply, "ab", 2);
  } else if (mode == "reply-link") {
    if (::symlink((data + "/../decoy").c_str(), reply.c_str()) != 0)
      return 92;
  } else if (mode == "drop-request") {
    ::unlink(request.c_str());
    write_pid(reply, static_cast<std::uint32_t>(::getpid()));
  } else if (mode == "exit-1") {
    return 1;
  } else if (mode == "signal") {
    ::raise(SIGKILL);
  } else if (mode == "hang") {
    while (true)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}

// fake-docker: answers the Docker client commands the preview runtime runs, against a daemon
// kept as JSON files in the directory that CALDERMOSS_FAKE_DOCKER_STATE names. Every call is
// recorded with its arguments and environment before it acts, so a test sees a call that hangs.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_docker/state.hpp"

// POSIX leaves the declaration of this variable to the program. It points to "NAME=value" strings
// and ends with a null pointer.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using caldermoss::fake_docker::new_id;
using caldermoss::fake_docker::read_json;
using caldermoss::fake_docker::update_state;
using nlohmann::json;

// `record` leaves variables that begin with this out of the logged environment, so the fake's own
// settings do not appear as the caller's.
constexpr const char* kPrefix = "CALDERMOSS_FAKE_DOCKER_";

// Thrown instead of calling `exit`, so the stack unwinds and the destructor of `Listed` removes
// its entry. It does not derive from `std::exception`, which is why `main` catches it by itself,
// before the general handler.
struct Exit {
  int code;
};

// Ends the call from any depth with a message on stderr. Code 1 is the default; errors in the
// global options pass 125.
[[noreturn]] void fail(const std::string& message, int code = 1) {
  std::cerr << message << '\n';
  throw Exit{code};
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Split at the first '=', so a value may contain more of them: "A=b=c" gives the name A and
    // the value "b=c".
    auto equals = text.find('=');
    if (equals == std::string::npos)
      continue;
    env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return env;
}

// "${NAME}" replaced by the variable's value (empty when unset).
std::string expand(const std::string& text, const std::map<std::string, std::string>& env) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "${") == 0) {
      auto end = text.find('}', i);
      // With X set to 1, "a${X}b" finds the brace at index 4, appends "1" and leaves `i` on the
      // brace; the loop's own step then moves to "b", giving "a1b". The inserted value is not
      // scanned again. Without a closing brace the text is copied as it stands.
      if (end != std::string::npos) {
        auto found = env.find(text.substr(i + 2, end - i - 2));
        if (found != env.end())
          out += found->second;
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// --- templates -----------------------------------------------------------------------------

const json* lookup(const json& doc, const std::string& path) {
  // Walks one name at a time: ".State.Running" enters "State" and then "Running". The path "."
  // runs no step and yields the whole document. A missing name, or a parent that is not an object,
  // gives null, which `render` prints in its own way.
  const json* at = &doc;
  std::size_t pos = 1;  // past the leading '.'
  while (pos < path.size()) {
    auto next = path.find('.', pos);
    auto name = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!at->is_object() || !at->contains(name))
      return nullptr;
    at = &(*at)[name];
    if (next == std::string::npos)
      break;
    pos = next + 1;
  }
  return at;
}

// The "{{.A.B}}" and "{{json .A.B}}" forms of Go templates, which is all the callers use.
std::string render(const std::string& format, const json& doc) {
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    auto open = format.find("{{", i);
    if (open == std::string::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, open - i);
    auto close = format.find("}}", open);
    if (close == std::string::npos)
      fail("template: unclosed action");
    std::string action = format.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ')
      action.erase(0, 1);
    while (!action.empty() && action.back() == ' ')
      action.pop_back();
    // After trimming, "{{ json .Id }}" leaves "json .Id", and dropping the first five characters
    // gives the path ".Id". A path must begin with a dot, so functions and other template actions
    // end the call with an error.
    bool as_json = action.rfind("json ", 0) == 0;
    std::string path = as_json ? action.substr(5) : action;
    if (path.empty() || path[0] != '.')
      fail("template: unsupported action " + action);
    const json* value = lookup(doc, path);
    // The json form keeps the quotes round a string and writes a missing value as null. The plain
    // form writes strings bare and shows both a missing and a null value as "<no value>".
    if (as_json)
      out += value == nullptr ? "null" : value->dump();
    else if (value == nullptr || value->is_null())
      out += "<no value>";
    else if (value->is_string())
      out += value->get<std::string>();
    else
      out += value->dump();
    i = close + 2;
  }
  return out;
}

// --- the call ------------------------------------------------------------------------------

struct Call {
  std::vector<std::string> all;   // every argument after the program
  std::string host;               // the daemon asked for
  std::vector<std::string> rest;  // after the global options
  std::string key;                // "compose up", "container rm", "pull", ...
  std::vector<std::string> args;  // after the command words
  // Compose only.
  std::string project;
  // A repeated option replaces the earlier value. If this stays empty, `compose_file` ends the
  // call.
  std::string file;
};

// Words that are followed by a second command word: "container rm" becomes one key of two words,
// while the short form "rm" is a key of its own.
bool is_management(const std::string& word) {
  return word == "container" || word == "network" || word == "image" || word == "context" ||
         word == "compose" || word == "volume" || word == "system";
}

// Cuts the command line into global options, command words and arguments. For `--host H compose -p
// web up -d` the host is "H", the project "web", the key "compose up" and the arguments hold "-d".
// The key is what `perform` dispatches on and what script rules are compared with.
Call parse(int argc, char** argv, const std::map<std::string, std::string>& env) {
  Call call;
  for (int i = 1; i < argc; ++i)
    call.all.emplace_back(argv[i]);
  std::size_t i = 0;
  std::optional<std::string> host;
  while (i < call.all.size() && call.all[i].rfind("-", 0) == 0) {
    const auto& option = call.all[i];
    if (option == "--host" || option == "-H") {
      if (i + 1 >= call.all.size())
        fail("flag needs an argument: " + option, 125);
      host = call.all[i + 1];
      i += 2;
    } else if (option.rfind("--host=", 0) == 0) {
      host = option.substr(7);
      // Both spellings of the option write the same variable, so the last one given wins.
      ++i;
    } else if (option == "--config" || option == "--context" || option == "-c" ||
               option == "--log-level" || option == "-l") {
      // These options have no effect on the call and their value is stepped over, but both remain
      // in `all` and so in the recorded arguments.
      i += 2;
    } else if (option == "-D" || option == "--debug") {
      ++i;
    } else {
      fail("unknown flag: " + option, 125);
    }
  }
  // The option wins over DOCKER_HOST, and the usual local socket is the last resort. The result
  // matters later: `run` compares it as plain text with the host in the daemon's configuration.
  if (host)
    call.host = *host;
  else if (auto found = env.find("DOCKER_HOST"); found != env.end())
    call.host = found->second;
  else
    call.host = "unix:///var/run/docker.sock";
  call.rest.assign(call.all.begin() + static_cast<std::ptrdiff_t>(i), call.all.end());
  // A call without a command prints the usage and ends with code 0, but still by throwing, so no
  // command is dispatched.
  if (call.rest.empty())
    fail("Usage:  docker [OPTIONS] COMMAND", 0);
  std::size_t words = 1;
  if (call.rest[0] == "compose") {
    // Compose's own options come before its sub-command.
    std::size_t j = 1;
    while (j < call.rest.size() && call.rest[j].rfind("-", 0) == 0) {
      const auto& option = call.rest[j];
      // The compose options accepted here take a value, so the next word is required before it is
      // read and the loop moves on by two. A bare flag in this position is not supported.
      if (j + 1 >= call.rest.size())
        fail("flag needs an argument: " + option);
      if (option == "--project-name" || option == "-p")
        call.project = call.rest[j + 1];
      else if (option == "--file" || option == "-f")
        call.file = call.rest[j + 1];
      else if (option != "--ansi" && option != "--progress" && option != "--project-directory")
        fail("unknown flag: " + option);
      j += 2;
    }
    if (j >= call.rest.size())
      fail("Usage:  docker compose [OPTIONS] COMMAND");
    call.key = "compose " + call.rest[j];
    call.args.assign(call.rest.begin() + static_cast<std::ptrdiff_t>(j) + 1, call.rest.end());
    return call;
  }
  // A management word standing alone keeps a one-word key, such as "network", for which `perform`
  // has no branch.
  if (is_management(call.rest[0]) && call.rest.size() > 1)
    words = 2;
  for (std::size_t w = 0; w < words; ++w)
    call.key += (w ? " " : "") + call.rest[w];
  call.args.assign(call.rest.begin() + static_cast<std::ptrdiff_t>(words), call.rest.end());
  return call;
}

// Options of a command: flags that take a value and bare flags, then the positional arguments.
struct Options {
  // The values of a repeated option are kept in the order given; `value` returns the last of them
  // and `all` returns the whole list.
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> flags;
  std::vector<std::string> positional;

  bool has(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
  }
  std::optional<std::string> value(const std::string& name) const {
    auto found = values.find(name);
    if (found == values.end() || found->second.empty())
      return std::nullopt;
    return found->second.back();
  }
  std::vector<std::string> all(const std::string& name) const {
    auto found = values.find(name);
    return found == values.end() ? std::vector<std::string>{} : found->second;
  }
};

// `valued` names the options that take a value; any other word with a leading dash becomes a bare
// flag. With "--filter" valued, the arguments `--filter label=a=b -q web` give one filter
// "label=a=b", the flag "-q" and the positional "web". An option missing from `valued` would leave
// its value among the positional arguments, where commands expect object names.
Options options(const std::vector<std::string>& args, const std::vector<std::string>& valued) {
  Options out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg.rfind("-", 0) != 0 || arg == "-") {
      out.positional.push_back(arg);
      continue;
    }
    auto equals = arg.find('=');
    std::string name = equals == std::string::npos ? arg : arg.substr(0, equals);
    if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      // "--format=x=y" is split at the first '=', so the value is "x=y". In the two-word form the
      // next argument is taken whatever it looks like, even with a leading dash, and the step of
      // `i` keeps it from being read again.
      if (equals != std::string::npos) {
        out.values[name].push_back(arg.substr(equals + 1));
      } else {
        if (i + 1 >= args.size())
          fail("flag needs an argument: " + name);
        out.values[name].push_back(args[++i]);
      }
    } else {
      out.flags.push_back(name);
    }
  }
  return out;
}

// --- the daemon ----------------------------------------------------------------------------

class Daemon {
 public:
  Daemon(fs::path dir, std::map<std::string, std::string> env)
      : dir_(std::move(dir)), env_(std::move(env)) {}

  const fs::path& dir() const { return dir_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  // Read again at each use, so one call can see a configuration that was changed while it waited
  // out a scripted delay.
  json config() const { return read_json(dir_ / "daemon.json", json::object()); }

  // Changes belong in this callback. `state()` returns a copy, so readers such as `inspect` may
  // index it with [] and add empty entries without touching the daemon.
  void change(const std::function<void(json&)>& body) { update_state(dir_, body); }
  json state() const { return caldermoss::fake_docker::read_state(dir_); }

 private:
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// Flushed at once, because a scripted call may then be held until a signal ends it, and text still
// in the buffer would be lost.
void out(const std::string& text) {
  std::cout << text << std::flush;
}

// An object must pass all the filters, and an empty list lets it through. "label=team=a" splits
// into the kind "label", the key "team" and the value "a"; "label=team" asks only that the label
// exists. A name matches on any part of it, an id only from its beginning, and an unknown kind
// ends the call.
bool matches_filters(const json& object, const json& labels, const std::vector<std::string>& all) {
  for (const auto& filter : all) {
    auto equals = filter.find('=');
    std::string kind = filter.substr(0, equals);
    std::string rest = equals == std::string::npos ? "" : filter.substr(equals + 1);
    if (kind == "label") {
      auto second = rest.find('=');
      std::string key = rest.substr(0, second);
      if (!labels.is_object() || !labels.contains(key))
        return false;
      if (second != std::string::npos && labels[key] != rest.substr(second + 1))
        return false;
    } else if (kind == "name") {
      std::string name = object.value("Name", "");
      if (!name.empty() && name[0] == '/')
        name.erase(0, 1);
      if (name.find(rest) == std::string::npos)
        return false;
    } else if (kind == "id") {
      if (object.value("Id", "").rfind(rest, 0) != 0)
        return false;
    } else {
      fail("Error response from daemon: invalid filter '" + kind + "'");
    }
  }
  return true;
}

// Containers are stored with a leading slash on the name, networks without one. Removing it lets
// both be compared with what the user types. The images made here have no "Name", so they give an
// empty text.
std::string plain_name(const json& object) {
  std::string name = object.value("Name", "");
  if (!name.empty() && name[0] == '/')
    name.erase(0, 1);
  return name;
}

// The object whose id begins with `ref` or whose name is `ref`.
json* find(json& list, const std::string& ref) {
  // Tries the objects in stored order and returns the first that fits, so an ambiguous id prefix
  // is not reported. The "sha256:" of image ids is removed first, which lets a short hexadecimal
  // prefix match. The pointer refers into `list` and must not be used after the list grows or
  // shrinks.
  for (auto& object : list) {
    std::string id = object.value("Id", "");
    if (id.rfind("sha256:", 0) == 0)
      id.erase(0, 7);
    // An empty reference is a prefix of every id and would match the first object, hence the test.
    if (!ref.empty() &&
        (id.rfind(ref, 0) == 0 || plain_name(object) == ref || object.value("Id", "") == ref))
      return &object;
    if (object.contains("RepoTags")) {
      for (const auto& tag : object["RepoTags"]) {
        // A reference without a tag also finds the "latest" one: "app" matches an image tagged
        // "app:latest".
        std::string text = tag.get<std::string>();
        if (text == ref || text == ref + ":latest")
          return &object;
      }
    }
  }
  return nullptr;
}

const json& labels_of(const json& object) {
  // The function returns a reference, so the empty fallback has to outlive the call. Containers
  // and images keep their labels under "Config", networks keep them at the top level.
  static const json kNone = json::object();
  if (object.contains("Config") && object["Config"].contains("Labels") &&
      object["Config"]["Labels"].is_object())
    return object["Config"]["Labels"];
  if (object.contains("Labels") && object["Labels"].is_object())
    return object["Labels"];
  return kNone;
}

void list(Daemon& daemon, const std::string& kind, const std::vector<std::string>& args) {
  auto opts = options(args, {"--filter", "-f", "--format"});
  // Stopped objects are hidden only for containers. For networks and images `all` is true, which
  // also keeps the loop from reading "State", a field that those objects do not have.
  bool all = opts.has("--all") || opts.has("-a") || kind != "containers";
  bool quiet = opts.has("--quiet") || opts.has("-q");
  bool full = opts.has("--no-trunc");
  // In the list commands "-f" is short for the filter option, while in `inspect` it is short for
  // the format, so the two spellings are merged here.
  auto filters = opts.all("--filter");
  for (const auto& f : opts.all("-f"))
    filters.push_back(f);
  auto state = daemon.state();
  for (const auto& object : state[kind]) {
    if (!all && !object["State"].value("Running", false))
      continue;
    if (!matches_filters(object, labels_of(object), filters))
      continue;
    // An id is normally cut to its first 12 characters after the "sha256:" is dropped;
    // "--no-trunc" keeps both. A format takes precedence over "--quiet" and reads the stored
    // object, so "{{.Id}}" prints the uncut id.
    std::string id = object.value("Id", "");
    if (id.rfind("sha256:", 0) == 0 && !full)
      id.erase(0, 7);
    if (!full)
      id = id.substr(0, 12);
    if (auto format = opts.value("--format"))
      out(render(*format, object) + "\n");
    else if (quiet)
      out(id + "\n");
    else
      out(id + "   " + plain_name(object) + "\n");
  }
}

// Looks for each reference in the given kinds in order, so with a plain `inspect` a container
// hides a network of the same name. With a format the results are printed one by one, otherwise as
// a single array after the loop.
void inspect(Daemon& daemon, const std::vector<std::string>& kinds,
             const std::vector<std::string>& args, const std::string& what) {
  auto opts = options(args, {"--format", "-f", "--type"});
  auto format = opts.value("--format");
  if (!format)
    format = opts.value("-f");
  if (opts.positional.empty())
    fail("\"docker " + what + " inspect\" requires at least 1 argument.");
  auto state = daemon.state();
  json printed = json::array();
  int code = 0;
  for (const auto& ref : opts.positional) {
    json* found = nullptr;
    for (const auto& kind : kinds) {
      if ((found = find(state[kind], ref)) != nullptr)
        break;
    }
    // A missing object does not stop the others from being printed; the code is remembered and
    // thrown at the end.
    if (found == nullptr) {
      std::cerr << "Error: No such " << what << ": " << ref << '\n';
      code = 1;
      continue;
    }
    if (format)
      out(render(*format, *found) + "\n");
    else
      printed.push_back(*found);
  }
  if (!format && !printed.empty())
    out(printed.dump(4) + "\n");
  if (code != 0)
    throw Exit{code};
}

void remove_containers(Daemon& daemon, const std::vector<std::string>& args) {
  auto opts = options(args, {});
  bool force = opts.has("--force") || opts.has("-f");
  if (opts.positional.empty())
    fail("\"docker rm\" requires at least 1 argument.");
  int code = 0;
  // Goes through all the references in one state change. One that is missing or still running is
  // reported and passed over, and the failure code is thrown only after `change` has returned, so
  // that the removals already made are not interrupted by an exception.
  daemon.change([&](json& state) {
    for (const auto& ref : opts.positional) {
      json* found = find(state["containers"], ref);
      if (found == nullptr) {
        std::cerr << "Error response from daemon: No such container: " << ref << '\n';
        code = 1;
        continue;
      }
      if ((*found)["State"].value("Running", false) && !force) {
        std::cerr << "Error response from daemon: cannot remove container \"/" << plain_name(*found)
                  << "\": container is running: stop the container before removing or force "
                     "remove\n";
        code = 1;
        continue;
      }
      // Copied, because `found` points into the list that is about to change. The erase needs an
      // iterator, so the object is looked up again by id, and the loop must stop there since the
      // iterator is no longer valid.
      std::string id = (*found)["Id"];
      auto& list = state["containers"];
      for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)["Id"] == id) {
          list.erase(it);
          break;
        }
      }
      out(ref + "\n");
    }
  });
  if (code != 0)
    throw Exit{code};
}

// Tells whether a container names this network among its endpoints. The running state is not
// considered: a stopped container still holds its networks until it is removed. The comparison
// uses the network's id, as written by `compose_up`.
bool attached(const json& state, const std::string& network_id) {
  for (const auto& container : state["containers"]) {
    for (const auto& [name, endpoint] : container["NetworkSettings"]["Networks"].items()) {
      if (endpoint.value("NetworkID", "") == network_id)
        return true;
    }
  }
  return false;
}

void remove_networks(Daemon& daemon, const std::vector<std::string>& args) {
  auto opts = options(args, {});
  if (opts.positional.empty())
    fail("\"docker network rm\" requires at least 1 argument.");
  int code = 0;
  // Follows the same pattern as the removal of containers: one state change, failures reported per
  // reference, the code thrown afterwards. Here an attached container is what prevents removal,
  // and no flag overrides it.
  daemon.change([&](json& state) {
    for (const auto& ref : opts.positional) {
      json* found = find(state["networks"], ref);
      if (found == nullptr) {
        std::cerr << "Error response from daemon: network " << ref << " not found\n";
        code = 1;
        continue;
      }
      std::string id = (*found)["Id"];
      if (attached(state, id)) {
        std::cerr << "Error response from daemon: error while removing network: network "
                  << plain_name(*found) << " id " << id << " has active endpoints\n";
        code = 1;
        continue;
      }
      auto& list = state["networks"];
      for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)["Id"] == id) {
          list.erase(it);
          break;
        }
      }
      out(ref + "\n");
    }
  });
  if (code != 0)
    throw Exit{code};
}

json labels_from(const std::vector<std::string>& pairs) {
  json labels = json::object();
  for (const auto& pair : pairs) {
    auto equals = pair.find('=');
    // "a=b=c" gives the label "a" the value "b=c", and "a" alone gives it an empty value. For a
    // repeated key the last pair wins.
    labels[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
  }
  return labels;
}

json new_network(const std::string& name, json labels) {
  return {{"Id", new_id()}, {"Name", name}, {"Driver", "bridge"}, {"Labels", std::move(labels)}};
}

// Starts from default settings and then lays `config` over them key by key, so a registry entry
// that names only "Volumes" leaves the health check and labels at their defaults. The platform is
// stored only when one was asked for.
json new_image(const std::string& ref, const json& config, const std::string& platform) {
  json image = {
      {"Id", "sha256:" + new_id()},
      {"RepoTags", json::array({ref})},
      {"Config", {{"Volumes", nullptr}, {"Healthcheck", nullptr}, {"Labels", json::object()}}}};
  if (config.is_object()) {
    for (const auto& [name, value] : config.items())
      image["Config"][name] = value;
  }
  if (!platform.empty())
    image["Platform"] = platform;
  return image;
}

// Keeps a tag on one image: any older image that carries it is removed whole, then the new one is
// added. Pulling or building the same reference twice therefore leaves one image, with a new id.
void put_image(json& state, json image) {
  // Copied before `image` is moved into the list, since the comparison needs it.
  const std::string ref = image["RepoTags"][0];
  auto& images = state["images"];
  images.erase(std::remove_if(images.begin(), images.end(),
                              [&](const json& old) {
                                const auto& tags = old["RepoTags"];
                                return std::find(tags.begin(), tags.end(), ref) != tags.end();
                              }),
               images.end());
  images.push_back(std::move(image));
}

void pull(Daemon& daemon, const std::vector<std::string>& args) {
  auto opts = options(args, {"--platform"});
  if (opts.positional.size() != 1)
    fail("\"docker pull\" requires exactly 1 argument.");
  const auto& ref = opts.positional[0];
  auto registry = daemon.config().value("registry", json::object());
  // The configuration may describe images by reference under "registry". A reference it does not
  // list is still pulled, with the default settings.
  json config = registry.contains(ref) ? registry[ref] : json::object();
  daemon.change([&](json& state) {
    put_image(state, new_image(ref, config, opts.value("--platform").value_or("")));
  });
  out("Using default tag: latest\nStatus: Downloaded newer image for " + ref + "\n");
}

// --- compose -------------------------------------------------------------------------------

json compose_file(const Call& call) {
  if (call.file.empty())
    fail("no configuration file provided: not found");
  std::ifstream in(call.file, std::ios::binary);
  if (!in)
    fail("open " + call.file + ": no such file or directory");
  // The file is read as JSON, a form that YAML parsers accept too, so other YAML syntax is refused
  // here. Without this handler a parse error would reach `main` and end with 125 instead of 1.
  try {
    return json::parse(in);
  } catch (const json::exception&) {
    fail("yaml: invalid compose file " + call.file);
  }
}

std::string project_of(const Call& call, const json& file) {
  // A project named on the command line wins over the "name" in the file.
  if (!call.project.empty())
    return call.project;
  if (file.contains("name") && file["name"].is_string())
    return file["name"];
  fail("project name must not be empty");
}

// Substitutes "${NAME}", "${NAME:?message}" and "$$" as Compose does, refusing a required
// variable that is not set.
void interpolate(json& value, const std::map<std::string, std::string>& env) {
  // Goes down through objects and arrays and rewrites string values in place; the keys are left
  // alone.
  if (value.is_object() || value.is_array()) {
    for (auto& child : value)
      interpolate(child, env);
    return;
  }
  if (!value.is_string())
    return;
  std::string text = value;
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Tested before "${", so that "$${X}" comes out as the literal "${X}".
    if (text.compare(i, 2, "$$") == 0) {
      result += '$';
      ++i;
    } else if (text.compare(i, 2, "${") == 0) {
      auto end = text.find('}', i);
      if (end == std::string::npos)
        fail("invalid interpolation format for " + text);
      std::string inner = text.substr(i + 2, end - i - 2);
      // For "${TAG:?need a tag}" the marker is at index 3 of the inner text, so the name is "TAG"
      // and the message "need a tag". An empty value counts as missing here, as the ":?" form
      // demands. Without the marker a missing variable simply adds nothing.
      auto required = inner.find(":?");
      std::string name = inner.substr(0, required);
      auto found = env.find(name);
      if (found == env.end() || found->second.empty()) {
        if (required != std::string::npos)
          fail("error while interpolating: required variable " + name +
               " is missing a value: " + inner.substr(required + 2));
      } else {
        result += found->second;
      }
      i = end;
    } else {
      result += text[i];
    }
  }
  value = result;
}

void compose_build(Daemon& daemon, const Call& call) {
  json file = compose_file(call);
  std::string project = project_of(call, file);
  auto registry = daemon.config().value("registry", json::object());
  json services = file.value("services", json::object());
  // Services without a "build" entry are skipped. The images are stored one service at a time, so
  // those already built stay when a later service fails.
  for (const auto& [name, service] : services.items()) {
    if (!service.contains("build"))
      continue;
    const auto& build = service["build"];
    std::string context = build.value("context", ".");
    if (!fs::is_directory(context))
      fail("unable to prepare context: path \"" + context + "\" not found");
    // The Dockerfile may be given relative to the build context or to the working directory; the
    // build fails only if neither exists.
    if (build.contains("dockerfile") && !fs::exists(fs::path(context) / build["dockerfile"]) &&
        !fs::exists(build["dockerfile"].get<std::string>()))
      fail("failed to solve: failed to read dockerfile: open " +
           build["dockerfile"].get<std::string>() + ": no such file or directory");
    // For project "web" and service "api" the default reference is "web-api". `compose_up` forms
    // the same default, and that is how it finds the image built here; the two must change
    // together.
    std::string ref = service.value("image", project + "-" + name);
    json config = registry.contains(ref) ? registry[ref] : json::object();
    // Labels that the registry entry already defines win; the labels of the build section are used
    // only when it has none.
    if (!config.contains("Labels"))
      config["Labels"] = build.value("labels", json::object());
    daemon.change([&](json& state) { put_image(state, new_image(ref, config, "")); });
    out("#1 [" + name + "] building " + context + "\n#1 DONE\n");
  }
}

// Finds the container or adds a bare one, so a second `up` keeps the id of the first. The
// reference points into the array and may dangle once another container is added, so finish with
// it before the next call.
json& container_named(json& state, const std::string& name) {
  for (auto& container : state["containers"]) {
    if (plain_name(container) == name)
      return container;
  }
  state["containers"].push_back({{"Id", new_id()}, {"Name", "/" + name}});
  return state["containers"].back();
}

std::vector<std::string> compose_up(Daemon& daemon, const Call& call, bool& detached) {
  auto opts = options(call.args, {"--pull"});
  detached = opts.has("-d") || opts.has("--detach");
  json file = compose_file(call);
  std::string project = project_of(call, file);
  interpolate(file, daemon.env());
  auto services = file.value("services", json::object());
  if (services.empty())
    fail("no service selected");
  std::vector<std::string> names;
  // First checks that the images of all services exist, then makes the networks, then the
  // containers, which need the network ids. The names collected here are returned so that an
  // attached `up` can stop the same containers later.
  daemon.change([&](json& state) {
    for (const auto& [name, service] : services.items()) {
      std::string ref = service.value("image", project + "-" + name);
      if (find(state["images"], ref) == nullptr)
        fail("Error response from daemon: No such image: " + ref);
    }
    json networks = file.value("networks", json::object());
    // A file without networks gets one with the key "default", stored as "web_default" for the
    // project "web". A network already present under its full name is used again with its id and
    // labels unchanged.
    if (networks.empty())
      networks["default"] = json::object();
    std::map<std::string, std::string> network_ids;
    for (const auto& [key, network] : networks.items()) {
      std::string name = project + "_" + key;
      json* found = find(state["networks"], name);
      if (found == nullptr) {
        json labels = network.value("labels", json::object());
        labels["com.docker.compose.project"] = project;
        labels["com.docker.compose.network"] = key;
        state["networks"].push_back(new_network(name, labels));
        // Taken after the append, since growing the array may move its elements.
        found = &state["networks"].back();
      }
      network_ids[key] = (*found)["Id"];
    }
    for (const auto& [name, service] : services.items()) {
      std::string container_name = project + "-" + name + "-1";
      json& container = container_named(state, container_name);
      json labels = service.value("labels", json::object());
      // Written after the labels from the file, so a service cannot override them. `compose_down`
      // and `compose_ls` recognise a project by these labels and not by the names.
      labels["com.docker.compose.project"] = project;
      labels["com.docker.compose.service"] = name;
      labels["com.docker.compose.container-number"] = "1";
      labels["com.docker.compose.oneoff"] = "False";
      labels["com.docker.compose.project.config_files"] = call.file;
      json attached_to = json::object();
      std::vector<std::string> keys;
      if (service.contains("networks") && service["networks"].is_array()) {
        for (const auto& key : service["networks"])
          keys.push_back(key);
      } else if (service.contains("networks") && service["networks"].is_object()) {
        for (const auto& [key, ignored] : service["networks"].items())
          keys.push_back(key);
      } else {
        // A service that lists no networks joins the first key in sorted order, which is "default"
        // when the file defines none.
        keys.push_back(network_ids.begin()->first);
      }
      for (const auto& key : keys)
        attached_to[project + "_" + key] = {{"NetworkID", network_ids[key]}};
      // These three parts are replaced whole, so a container left over from an earlier run takes
      // the new settings and counts as running again.
      container["Config"] = {{"Image", service.value("image", project + "-" + name)},
                             {"Labels", labels}};
      container["State"] = {{"Running", true}, {"Status", "running"}, {"ExitCode", 0}};
      container["NetworkSettings"] = {{"Networks", attached_to}};
      names.push_back(container_name);
    }
  });
  std::string line = "Attaching to";
  for (std::size_t i = 0; i < names.size(); ++i)
    line += (i ? ", " : " ") + names[i];
  if (!detached)
    out(line + "\n");
  return names;
}

// Replaces the state of the containers with these names and passes over names it does not find.
// `container stop` supplies a fixed code, while an attached `up` passes on the code it is about to
// end with.
void stop_containers(Daemon& daemon, const std::vector<std::string>& names, int code) {
  daemon.change([&](json& state) {
    for (auto& container : state["containers"]) {
      if (std::find(names.begin(), names.end(), plain_name(container)) != names.end())
        container["State"] = {{"Running", false}, {"Status", "exited"}, {"ExitCode", code}};
    }
  });
}

void compose_down(Daemon& daemon, const Call& call) {
  // With a project on the command line the compose file is not opened, so a project can be taken
  // down after its file is gone. A project that owns nothing prints nothing and succeeds.
  std::string project = call.project;
  if (project.empty())
    project = project_of(call, compose_file(call));
  daemon.change([&](json& state) {
    auto owned = [&](const json& object) {
      const auto& labels = labels_of(object);
      return labels.contains("com.docker.compose.project") &&
             labels["com.docker.compose.project"] == project;
    };
    auto& containers = state["containers"];
    // `erase` returns the element after the removed one, so the iterator steps forward only when
    // an object is kept; doing both would skip the neighbour.
    for (auto it = containers.begin(); it != containers.end();) {
      if (owned(*it)) {
        out("Container " + plain_name(*it) + " Removed\n");
        it = containers.erase(it);
      } else {
        ++it;
      }
    }
    auto& networks = state["networks"];
    for (auto it = networks.begin(); it != networks.end();) {
      if (owned(*it)) {
        out("Network " + plain_name(*it) + " Removed\n");
        it = networks.erase(it);
      } else {
        ++it;
      }
    }
  });
}

void compose_ls(Daemon& daemon, const Call& call) {
  auto opts = options(call.args, {"--format", "--filter"});
  bool all = opts.has("--all") || opts.has("-a");
  auto state = daemon.state();
  std::map<std::string, std::pair<int, int>> projects;  // running, exited
  std::map<std::string, std::string> files;
  // Projects are not stored anywhere: they are put together from the labels of the containers. A
  // project whose containers are gone is therefore not listed, even if a network of it remains.
  for (const auto& container : state["containers"]) {
    const auto& labels = labels_of(container);
    if (!labels.contains("com.docker.compose.project"))
      continue;
    std::string project = labels["com.docker.compose.project"];
    auto& counts = projects[project];
    (container["State"].value("Running", false) ? counts.first : counts.second)++;
    files[project] = labels.value("com.docker.compose.project.config_files", "");
  }
  json listed = json::array();
  for (const auto& [project, counts] : projects) {
    // A project with nothing running appears only with "--all". If anything runs, the status
    // counts just the running ones: two running and one exited gives "running(2)".
    if (!all && counts.first == 0)
      continue;
    std::string status = counts.first > 0 ? "running(" + std::to_string(counts.first) + ")"
                                          : "exited(" + std::to_string(counts.second) + ")";
    listed.push_back({{"Name", project}, {"Status", status}, {"ConfigFiles", files[project]}});
  }
  if (opts.value("--format") == "json") {
    out(listed.dump() + "\n");
  } else if (opts.has("--quiet") || opts.has("-q")) {
    for (const auto& project : listed)
      out(project["Name"].get<std::string>() + "\n");
  } else {
    out("NAME                STATUS              CONFIG FILES\n");
    for (const auto& project : listed)
      out(project["Name"].get<std::string>() + "   " + project["Status"].get<std::string>() +
          "   " + project["ConfigFiles"].get<std::string>() + "\n");
  }
}

// --- scripted answers ----------------------------------------------------------------------

struct Rule {
  json body;
};

// Picks the first rule, in file order, whose command, argument and remaining uses fit, and counts
// the use. The counts live in the daemon's state, so they carry over from one process to the next.
// They are keyed by the rule's position, so reordering the script against an existing state moves
// the counts to other rules.
std::optional<Rule> scripted(Daemon& daemon, const Call& call) {
  json rules = read_json(daemon.dir() / "script.json", json::array());
  std::optional<Rule> chosen;
  daemon.change([&](json& state) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const auto& rule = rules[i];
      if (rule.value("command", "") != call.key)
        continue;
      // "arg" must equal one whole argument, anywhere on the command line, global options
      // included.
      if (rule.contains("arg") && std::find(call.all.begin(), call.all.end(),
                                            rule["arg"].get<std::string>()) == call.all.end())
        continue;
      std::string index = std::to_string(i);
      int used = state["scriptUses"].value(index, 0);
      // With "times" 2 the rule answers at counts 0 and 1; at 2 it is passed over and a later rule
      // for the same command, or the command itself, takes its place.
      if (rule.contains("times") && used >= rule["times"].get<int>())
        continue;
      state["scriptUses"][index] = used + 1;
      chosen = Rule{rule};
      return;
    }
  });
  return chosen;
}

// Waits for ever (until a signal ends the process) or until the rule's file appears.
void hold(const json& rule) {
  // Without a file to wait for, the loop has no way out. If a rule has both "hang" and
  // "untilFile", the file still releases it.
  std::optional<fs::path> until;
  if (rule.contains("untilFile"))
    until = rule["untilFile"].get<std::string>();
  while (!until || !fs::exists(*until))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A rule's "background" command, run by /bin/sh with this call's environment. It is forked here
// and not through the process runner, which would give it a group of its own: it stands for what
// a real client leaves running beside itself, in the caller's group.
void start_background(const json& rule) {
  // Fetched before the fork, so the child has nothing to do but run the shell. If that fails it
  // leaves by `_exit`, which does not flush output buffers copied from the parent.
  const std::string script = rule["background"].get<std::string>();
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (shell <= 0)
    return;
  // The script only starts what it leaves running: one that does not end is a broken rule.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Zero means that the shell is still running. Only the shell itself is waited for; what it put
  // in the background goes on after this returns.
  while (::waitpid(shell, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(shell, SIGKILL);
      ::waitpid(shell, nullptr, 0);
      std::cerr << "fake docker: a background script did not end\n" << std::flush;
      ::_exit(70);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void print_rule(const json& rule, const std::map<std::string, std::string>& env) {
  if (rule.contains("stdout"))
    out(expand(rule["stdout"], env));
  // For bytes that JSON text cannot carry; they follow the plain "stdout" text. "00ff41" becomes
  // the bytes 0, 255 and "A". The loop needs two digits for a byte, so an odd one at the end is
  // ignored.
  if (rule.contains("stdoutHex")) {
    std::string hex = rule["stdoutHex"], bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out(bytes);
  }
  if (rule.contains("stderr"))
    std::cerr << expand(rule["stderr"], env) << std::flush;
}

// --- dispatch ------------------------------------------------------------------------------

// Does what the command asks; the names of containers an attached `up` runs.
std::vector<std::string> perform(Daemon& daemon, const Call& call, bool& attached_up) {
  const auto& key = call.key;
  const auto& args = call.args;
  // Set only by an attached `compose up`. A detached one returns its names as well, and this flag
  // is what tells `run` to leave those containers running.
  attached_up = false;
  if (key == "version") {
    out("Docker version 0.0.0-fake, build fake\n");
  } else if (key == "info") {
    auto opts = options(args, {"--format", "-f"});
    auto config = daemon.config();
    // A format can refer to these three fields; any other name prints as "<no value>".
    json doc = {{"ID", config.value("ID", "")},
                {"OSType", config.value("OSType", "linux")},
                {"Name", "fake-docker"}};
    out(render(opts.value("--format").value_or("ID: {{.ID}}"), doc) + "\n");
  } else if (key == "context inspect") {
    auto opts = options(args, {"--format", "-f"});
    auto config = daemon.config();
    json doc = {{"Name", "default"},
                {"Endpoints", {{"docker", {{"Host", config.value("host", "")}}}}}};
    if (auto format = opts.value("--format"))
      out(render(*format, doc) + "\n");
    else
      out(json::array({doc}).dump(4) + "\n");
  } else if (key == "pull" || key == "image pull") {
    pull(daemon, args);
  } else if (key == "image inspect") {
    inspect(daemon, {"images"}, args, "image");
  } else if (key == "image ls" || key == "images") {
    list(daemon, "images", args);
  } else if (key == "image rm" || key == "rmi") {
    auto opts = options(args, {});
    daemon.change([&](json& state) {
      for (const auto& ref : opts.positional) {
        json* found = find(state["images"], ref);
        // Unlike the removal of containers, the first image that is missing ends the whole call.
        if (found == nullptr)
          fail("Error response from daemon: No such image: " + ref);
        // Copied before the erase, because `found` points into the list being changed.
        std::string id = (*found)["Id"];
        auto& images = state["images"];
        images.erase(std::remove_if(images.begin(), images.end(),
                                    [&](const json& image) { return image["Id"] == id; }),
                     images.end());
        out("Deleted: " + id + "\n");
      }
    });
  } else if (key == "container ls" || key == "container ps" || key == "ps") {
    list(daemon, "containers", args);
  } else if (key == "container inspect") {
    inspect(daemon, {"containers"}, args, "container");
  } else if (key == "inspect") {
    inspect(daemon, {"containers", "networks", "images"}, args, "object");
  } else if (key == "container rm" || key == "rm") {
    remove_containers(daemon, args);
  } else if (key == "container stop" || key == "stop") {
    // "-t" has to be listed as taking a value; otherwise its number would be read as a container
    // name.
    auto opts = options(args, {"--time", "-t"});
    stop_containers(daemon, opts.positional, 137);
  } else if (key == "network ls") {
    list(daemon, "networks", args);
  } else if (key == "network inspect") {
    inspect(daemon, {"networks"}, args, "network");
  } else if (key == "network rm") {
    remove_networks(daemon, args);
  } else if (key == "network create") {
    auto opts = options(args, {"--label", "--driver", "-d"});
    if (opts.positional.size() != 1)
      fail("\"docker network create\" requires exactly 1 argument.");
    // Made outside the callback so that its id can still be printed after the state has been
    // changed.
    json network = new_network(opts.positional[0], labels_from(opts.all("--label")));
    daemon.change([&](json& state) { state["networks"].push_back(network); });
    out(network["Id"].get<std::string>() + "\n");
  } else if (key == "compose build") {
    compose_build(daemon, call);
  } else if (key == "compose up") {
    bool detached = false;
    auto names = compose_up(daemon, call, detached);
    attached_up = !detached;
    return names;
  } else if (key == "compose down") {
    compose_down(daemon, call);
  } else if (key == "compose ls") {
    compose_ls(daemon, call);
  } else if (key == "compose config") {
    out(compose_file(call).dump(2) + "\n");
  } else {
    fail("docker: '" + key + "' is not a docker command.");
  }
  return {};
}

void record(const fs::path& dir, const Call& call, const std::map<std::string, std::string>& env,
            const char* program) {
  json environment_json = json::object();
  for (const auto& [name, value] : env) {
    // PWD is the client script's shell's, never the caller's.
    if (name.rfind(kPrefix, 0) != 0 && name != "PWD")
      environment_json[name] = value;
  }
  // With an error code in place of an exception, a working directory that has been deleted is
  // logged as an empty text and the call goes on.
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  json line = {{"program", program},
               {"args", call.all},
               {"env", environment_json},
               {"cwd", ec ? "" : cwd.string()}};
  const std::string text = line.dump() + "\n";
  // One write on an appending descriptor: lines of calls made together never interleave, and a
  // reader meets at most one line still unfinished, at the end.
  const int log =
      ::open((dir / "calls.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A log that cannot be opened is passed over silently, and the command still runs.
  if (log < 0)
    return;
  (void)!::write(log, text.data(), text.size());
  ::close(log);
}

// A call is listed in the state directory while it runs, so that the test's daemon can end one
// that outlives its caller (a held `compose up` whose parent was killed).
class Listed {
 public:
  // The entry is a file named after the process id that holds what `process_start` returns for it.
  // Errors are swallowed, so a failure to write the entry does not stop the call.
  explicit Listed(const fs::path& dir) : path_(dir / "running" / std::to_string(::getpid())) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        << caldermoss::fake_docker::process_start(::getpid());
  }
  // A copy would remove the entry when it was destroyed, while the call was still running.
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  // Runs on a normal return and when an exception is caught in `main`. A signal that kills the
  // process leaves the file in place.
  ~Listed() {
    std::error_code ec;
    fs::remove(path_, ec);
  }

 private:
  fs::path path_;
};

// The order is fixed: enter the call in the running list, parse, record, choose a rule, wait out
// its delay, act, print the scripted output, hold, then finish an attached `up`. Recording before
// the rule's delay and hold is what makes a call that hangs visible.
int run(int argc, char** argv) {
  auto env = environment();
  auto state_dir = env.find(caldermoss::fake_docker::kStateVariable);
  if (state_dir == env.end())
    fail(std::string("fake docker: ") + caldermoss::fake_docker::kStateVariable + " is not set",
         125);
  Daemon daemon(state_dir->second, env);
  const Listed listed(daemon.dir());
  Call call;
  // A command line that cannot be parsed is recorded too, with its raw arguments and nothing else
  // filled in, before the error goes on to `main`.
  try {
    call = parse(argc, argv, env);
  } catch (const Exit&) {
    Call partial;
    for (int i = 1; i < argc; ++i)
      partial.all.emplace_back(argv[i]);
    record(daemon.dir(), partial, env, argv[0]);
    throw;
  }
  record(daemon.dir(), call, env, argv[0]);

  std::optional<Rule> rule = scripted(daemon, call);
  if (rule && rule->body.contains("delayMs"))
    std::this_thread::sleep_for(std::chrono::milliseconds(rule->body["delayMs"].get<int>()));
  // A rule takes the place of the command unless it says "perform": true. Without that, its
  // scripted answer is given even when the daemon is marked as not running.
  bool performs = !rule || rule->body.value("perform", false);

  // These two commands answer without a daemon. The others need one that is marked as running and
  // a host whose text equals the configured one exactly; two spellings of the same address do not
  // match.
  if (performs && call.key != "version" && call.key != "context inspect") {
    auto config = daemon.config();
    if (!config.value("running", true) || call.host != config.value("host", ""))
      fail("Cannot connect to the Docker daemon at " + call.host +
           ". Is the docker daemon running?");
  }

  std::vector<std::string> running;
  bool attached_up = false;
  if (performs)
    running = perform(daemon, call, attached_up);
  int code = 0;
  // The output comes before the hold, so a caller can read it while the call hangs. The background
  // script is also started first, since a hold may not return.
  if (rule) {
    print_rule(rule->body, env);
    code = rule->body.value("exitCode", 0);
    if (rule->body.contains("background"))
      start_background(rule->body);
    if (rule->body.value("hang", false) || rule->body.contains("untilFile"))
      hold(rule->body);
  }
  // Without a rule the code is 0 and an attached `up` ends at once. While a rule holds it, the
  // containers stay marked as running, and a signal that kills the process leaves them so, because
  // the stop below is not reached.
  if (attached_up) {
    // The first container to exit ends an attached `up`, and the others are stopped with it.
    for (const auto& name : running)
      out(name + " exited with code " + std::to_string(code) + "\n");
    stop_containers(daemon, running, code);
  }
  return code;
}

}  // namespace

// Turns both kinds of exception into an exit code. Anything but `Exit` ends with 125, for example
// a rule whose "times" is not a number.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Exit& exit) {
    return exit.code;
  } catch (const std::exception& error) {
    std::cerr << "fake docker: " << error.what() << '\n';
    return 125;
  }
}

/*
 * Collects a child's program, arguments, environment, directory and steps, then turns them into
 * launch options. The environment is an ordered list with one entry per name, because both setters
 * look the name up before adding. Each entry is marked plain or secret, and that mark decides
 * where its value goes on launch or on a move to another command. launch moves most of the
 * contents out, so it comes last.
 */
#include "source_git_process/command.hpp"

#include <algorithm>
#include <utility>

namespace caldermoss::source_git_process {

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
  for (auto v : values)
    args_.emplace_back(v);
  return *this;
}

// The pointer goes into the vector, so adding or removing a variable may invalidate it.
Command::Variable* Command::find(std::string_view name) {
  auto it = std::find_if(environment_.begin(), environment_.end(),
                         [&](const Variable& v) { return v.name == name; });
  return it == environment_.end() ? nullptr : &*it;
}

const Command::Variable* Command::find(std::string_view name) const {
  // The search itself changes nothing, and the result is const again on return.
  return const_cast<Command*>(this)->find(name);
}

Command& Command::env(std::string_view name, std::string value) {
  if (auto* v = find(name)) {
    v->value = std::move(value);
    // A name can switch from secret to plain. The old secret is cleared and the flag reset
    // together, since launch reads only the field that the flag selects.
    v->secret.clear();
    v->is_secret = false;
  } else {
    environment_.push_back(Variable{std::string(name), std::move(value), {}, false});
  }
  return *this;
}

Command& Command::secret_env(std::string_view name, secret::SecretString value) {
  if (auto* v = find(name)) {
    v->value.clear();
    v->secret = std::move(value);
    v->is_secret = true;
  } else {
    environment_.push_back(Variable{std::string(name), {}, std::move(value), true});
  }
  return *this;
}

Command& Command::env_remove(std::string_view name) {
  std::erase_if(environment_, [&](const Variable& v) { return v.name == name; });
  return *this;
}

Command& Command::env_clear() {
  environment_.clear();
  return *this;
}

// A secret looks the same as an unset name here; has_env tells the two apart.
std::optional<std::string> Command::env_value(std::string_view name) const {
  const auto* v = find(name);
  if (!v || v->is_secret)
    return std::nullopt;
  return v->value;
}

bool Command::has_env(std::string_view name) const {
  return find(name) != nullptr;
}

std::vector<std::string> Command::env_names() const {
  std::vector<std::string> names;
  for (const auto& v : environment_)
    names.push_back(v.name);
  return names;
}

Command& Command::current_dir(std::filesystem::path directory) {
  current_dir_ = std::move(directory);
  return *this;
}

Command& Command::pre_exec(process::ChildStep step) {
  steps_.push_back(std::move(step));
  return *this;
}

// Goes through the other command's setters, so a name it already has is overwritten in its place
// and new ones are appended. Only variables move here: supervise_read carries over the directory
// and the steps with separate calls.
void Command::move_environment_to(Command& other) {
  for (auto& v : environment_) {
    if (v.is_secret)
      other.secret_env(v.name, std::move(v.secret));
    else
      other.env(v.name, std::move(v.value));
  }
  environment_.clear();
}

process::LaunchOptions Command::launch(process::Stdio in, process::Stdio out,
                                       process::Stdio err) && {
  process::LaunchOptions options;
  options.executable = program_;
  options.argv.reserve(args_.size() + 1);
  // By convention argv[0] is the program itself, so the arguments added by the caller start at
  // index 1.
  options.argv.push_back(program_.string());
  for (auto& a : args_)
    options.argv.push_back(std::move(a));
  for (auto& v : environment_) {
    if (v.is_secret) {
      std::string entry = v.name + "=";
      entry.append(v.secret.reveal());
      // Secrets go to a list of their own, so the order in which variables were set is kept within
      // each list but not between the two.
      options.secret_environment.push_back(secret::SecretString::take(entry));
    } else {
      options.environment.push_back(v.name + "=" + v.value);
    }
  }
  environment_.clear();
  options.in = std::move(in);
  options.out = std::move(out);
  options.err = std::move(err);
  options.working_directory = std::move(current_dir_);
  options.steps = std::move(steps_);
  return options;
}

}  // namespace caldermoss::source_git_process

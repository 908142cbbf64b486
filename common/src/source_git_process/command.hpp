#pragma once

// A child command being configured: its program, arguments, an environment that starts empty and
// holds only what is set here (in the order it was first set), a working directory and the steps
// the child takes just before the program runs. Nothing of this process's environment reaches it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::source_git_process {

class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}
  Command(Command&&) noexcept = default;
  Command& operator=(Command&&) noexcept = default;

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  Command& arg(std::string value);
  Command& args(std::initializer_list<std::string_view> values);

  // Sets a variable, keeping its place when it is already set.
  Command& env(std::string_view name, std::string value);
  // A variable whose value is a secret: kept in zeroed memory, never readable through env_value.
  Command& secret_env(std::string_view name, secret::SecretString value);
  Command& env_remove(std::string_view name);
  Command& env_clear();
  // The value of a plain variable; nothing for an unset or secret one.
  std::optional<std::string> env_value(std::string_view name) const;
  bool has_env(std::string_view name) const;
  // Every variable's name, in order.
  std::vector<std::string> env_names() const;

  Command& current_dir(std::filesystem::path directory);
  const std::optional<std::filesystem::path>& current_dir() const { return current_dir_; }

  // Run in the child in the order added, after the working directory is entered.
  Command& pre_exec(process::ChildStep step);

  // Everything of this command moved into another (the variables in their order, the secrets
  // still secret, the steps in order), for a wrapper that runs it.
  void move_environment_to(Command& other);
  std::vector<process::ChildStep> take_steps() { return std::move(steps_); }

  // The options the runner starts, with the given standard streams.
  process::LaunchOptions launch(process::Stdio in, process::Stdio out, process::Stdio err) &&;

 private:
  struct Variable {
    std::string name;
    std::string value;
    secret::SecretString secret;
    bool is_secret = false;
  };
  Variable* find(std::string_view name);
  const Variable* find(std::string_view name) const;

  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<Variable> environment_;
  std::optional<std::filesystem::path> current_dir_;
  std::vector<process::ChildStep> steps_;
};

}  // namespace caldermoss::source_git_process

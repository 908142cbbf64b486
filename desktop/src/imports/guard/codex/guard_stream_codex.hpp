#pragma once

// Codex gets the project values through its own configuration rather than its environment: every
// thread start or resume request the parent sends is rewritten to carry them in the shell
// environment policy. Other lines pass byte for byte.

#include <expected>
#include <memory>
#include <string_view>

#include "secret/secret_buffer.hpp"
#include "source_stream_process/source_stream_process.hpp"

namespace caldermoss::imports::guard_stream_codex {

using source_stream_process::ProjectEnvironment;
using source_stream_process::SourceFault;

inline constexpr std::size_t kMaxBuffer = 2097152;

class CodexInput final : public source_stream_process::CodexRewriter {
 public:
  // Refuses names that would override Codex's own home, credentials or state.
  static std::expected<std::unique_ptr<CodexInput>, SourceFault> create(
      const ProjectEnvironment& values);

  std::expected<secret::SecretBuffer, SourceFault> push(std::string_view bytes,
                                                        bool final) override;
  bool ready() const override { return rewritten_; }

 private:
  CodexInput() = default;
  std::expected<secret::SecretBuffer, SourceFault> rewrite(std::string_view line);

  secret::SecretBuffer buffer_;
  ProjectEnvironment values_;
  bool rewritten_ = false;
};

}  // namespace caldermoss::imports::guard_stream_codex

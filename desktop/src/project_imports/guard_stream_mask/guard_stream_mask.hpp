#pragma once

// Hides every project value in one output pipe of a guarded program. Text output is scanned
// byte by byte, holding back a tail that could still begin a value; JSON-line output is walked
// member by member, so that the agents' protocol words survive and their data does not carry a
// value through.
//
// Every place a value can show up in a line is masked: data, protocol words, member names and
// numbers. A protocol word that happens to contain a value is masked as well: the parent passes
// these lines on to the agent service, so nothing may go through unmasked for being a control
// field.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_imports/source_stream_process/source_stream_process.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::project_imports::guard_stream_mask {

using source_stream_process::OutputMode;
using source_stream_process::ProjectEnvironment;
using source_stream_process::SourceFault;
using source_stream_process::StreamProvider;

inline constexpr std::string_view kRedacted = "[redacted secret]";
inline constexpr std::size_t kMaxPending = 2097152;
inline constexpr int kMaxDepth = 32;

class StreamMask final : public source_stream_process::StreamMasker {
 public:
  StreamMask(const ProjectEnvironment& values, OutputMode mode,
             std::optional<StreamProvider> provider);
  ~StreamMask() override;

  std::expected<std::vector<std::string>, SourceFault> push(std::string_view bytes,
                                                            bool final) override;
  void expect_interrupt(std::string request_id) override {
    pending_interrupt_ = std::move(request_id);
  }

  // The values searched for, longest first (each value and its JSON-escaped form).
  std::size_t value_count() const { return values_.size(); }

 private:
  std::expected<std::vector<std::string>, SourceFault> push_text(bool final);
  std::expected<std::vector<std::string>, SourceFault> push_lines(bool final);
  void consume(std::size_t n);

  std::vector<secret::SecretString> values_;
  std::size_t longest_ = 0;
  secret::SecretBuffer pending_;
  std::optional<std::string> pending_interrupt_;
  bool json_lines_ = false;
  std::optional<StreamProvider> provider_;
};

// Scans `text` up to `limit` (values may end past it): the masked text and the bytes consumed.
// Fails on bytes that are not UTF-8; an incomplete character at the end is left unconsumed.
struct Scan {
  std::string out;
  std::size_t consumed = 0;
};
std::expected<Scan, SourceFault> mask_prefix(const std::vector<secret::SecretString>& values,
                                             std::string_view text, std::size_t limit);

}  // namespace caldermoss::project_imports::guard_stream_mask

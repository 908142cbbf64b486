#pragma once

// Hides every project value in one output pipe of a guarded program. Text output is searched
// for values, holding back a tail that could still begin one; JSON-line output is walked
// member by member, so that the agents' protocol words survive and their data does not carry a
// value through.
//
// Every place a value can show up in a line is masked: data, protocol words, member names and
// numbers. A protocol word that happens to contain a value is masked as well: the parent passes
// these lines on to the agent service, so nothing may go through unmasked for being a control
// field.
//
// A value is also looked for as what it reads as between quotation marks, since scripts print
// values into JSON that way; and each line is looked at once more as it will be written
// (line_guard.hpp), so that nothing the walk missed, or the writer spelled, leaves with a value.

#include <array>
#include <bitset>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guard_stream_mask/byte_stops.hpp"
#include "guard_stream_mask/written.hpp"
#include "secret/secret_buffer.hpp"
#include "secret/stack_wipe.hpp"
#include "source_stream_process/source_stream_process.hpp"

namespace caldermoss::guard_stream_mask {

using source_stream_process::OutputMode;
using source_stream_process::ProjectEnvironment;
using source_stream_process::SourceFault;
using source_stream_process::StreamProvider;

inline constexpr std::string_view kRedacted = "[redacted secret]";
inline constexpr std::size_t kMaxPending = 2097152;
inline constexpr int kMaxDepth = 32;

// The values by the bytes they begin with, so that a scan compares only the few values that can
// begin where it stands.
class ValueIndex {
 public:
  explicit ValueIndex(const std::vector<secret::SecretString>& values);
  const std::vector<secret::SecretString>& values() const { return *values_; }
  // No value begins with this byte.
  bool never_begins(unsigned char byte) const { return !first_[byte]; }
  // A value may begin at `pos`: its first byte, and its first two where the text has them.
  bool may_begin(std::string_view text, std::size_t pos) const {
    const auto first = static_cast<unsigned char>(text[pos]);
    if (!first_[first])
      return false;
    if (single_[first] || pos + 1 >= text.size())
      return true;
    return pairs_.test(first * 256u + static_cast<unsigned char>(text[pos + 1]));
  }
  // The first two bytes of the values, and the values of one byte, for scanners that stop
  // where a value may begin.
  std::span<const detail::ByteStops::Pair> starts() const { return starts_; }
  std::span<const unsigned char> singles() const { return singles_; }
  // The first byte of [p, end) that is from 0x80 or where a value may begin; a stop at a first
  // byte alone is for may_begin to settle.
  const char* next_stop(const char* p, const char* end) const {
    return stops_.find_as<detail::ByteStops::Kind::high>(p, end);
  }

 private:
  const std::vector<secret::SecretString>* values_;
  std::vector<detail::ByteStops::Pair> starts_;
  std::vector<unsigned char> singles_;
  detail::ByteStops stops_;
  std::array<bool, 256> first_{};
  std::array<bool, 256> single_{};  // a value of one byte
  std::bitset<65536> pairs_;
};

// How JSON lines are read. `direct` reads each line in one pass over its own bytes and falls back
// to `tree` for a line it cannot vouch for; `tree` builds a full JSON value per line and is kept
// as the measure the direct reader is checked against.
enum class LineReading { direct, tree };

class JsonLineMask;
namespace detail {
class AcrossLines;
class LineGuard;
// How many values this thread's masking has replaced so far: the stack a push that replaced one
// used is zeroed where the reader rests, since pieces of the value are left in dead frames (a
// short string kept in place, a register put aside).
std::size_t& values_replaced();
// Ends a written line with its line feed; storage the line outgrows is zeroed first.
void end_line(std::string& line);
}  // namespace detail

// Masked chunks laid end to end in one buffer that keeps its storage from push to push, so that
// the lines of a stream cost no allocation each.
class MaskedChunks {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return {text_.data() + from, ends_[i] - from};
  }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void add(std::string_view chunk) {
    text_.put(chunk);
    ends_.push_back(text_.size());
  }
  // A writer appends the next chunk here in place, then ends it.
  detail::Written& storage() { return text_; }
  void end_chunk() { ends_.push_back(text_.size()); }
  // What a failed push had made is zeroed: none of it goes out.
  void wipe();
  // What was written after the last chunk's end is zeroed and given up.
  void drop_open();

 private:
  detail::Written text_;
  std::vector<std::size_t> ends_;
};

class StreamMask final : public source_stream_process::StreamMasker {
 public:
  StreamMask(const ProjectEnvironment& values, OutputMode mode,
             std::optional<StreamProvider> provider, LineReading reading = LineReading::direct);
  ~StreamMask() override;

  std::expected<std::vector<std::string>, SourceFault> push(std::string_view bytes,
                                                            bool final) override;
  // As push, the chunks in `out` (emptied first).
  std::expected<void, SourceFault> push_into(std::string_view bytes, bool final, MaskedChunks& out);
  // The stack the pushes since the last rest used is zeroed and the registers cleared: called
  // before the reader waits for more output, from the frame that pushes or one above it. The
  // mask's end does the same.
  void rest() override;
  void expect_interrupt(std::string request_id) override {
    pending_interrupt_ = std::move(request_id);
  }

  // The values searched for, longest first: each value and its JSON-escaped form, and for JSON
  // lines the text of a value that reads as the body of a JSON string, and its escaped form.
  std::size_t value_count() const { return values_.size(); }
  // Lines the direct reader masked itself, without falling back.
  std::size_t direct_lines() const { return direct_lines_; }

 private:
  std::expected<void, SourceFault> mask_into(std::string_view bytes, bool final, MaskedChunks& out);
  std::expected<std::vector<std::string>, SourceFault> push_text(bool final);
  std::expected<void, SourceFault> push_lines(bool final, MaskedChunks& out);
  std::expected<void, SourceFault> push_read_lines(std::string_view bytes, bool final,
                                                   MaskedChunks& out);
  // The lines of one push, each as the reader and the line's last check made it. On a fault,
  // `out` holds the lines before the refused one, and the caller wipes them.
  std::expected<void, SourceFault> lines_into(std::string_view bytes, bool final,
                                              MaskedChunks& out);
  std::expected<std::string, SourceFault> tree_line(std::string_view line);
  // The line as it may leave, masked again where a value still stands in it; the fault that
  // refuses it otherwise. A refused line is wiped.
  std::expected<void, SourceFault> guard(std::string& line);
  std::expected<void, SourceFault> guard_written(detail::Written& out, std::size_t mark);
  void consume(std::size_t n);

  [[no_unique_address]] secret::ClearsRegistersLast clears_last_;
  secret::PendingWipe wipe_;
  std::vector<secret::SecretString> values_;
  std::unique_ptr<ValueIndex> index_;
  std::unique_ptr<detail::LineGuard> guard_;
  // Values that hold a line feed, looked for across the lines as they leave.
  std::unique_ptr<detail::AcrossLines> across_;
  MaskedChunks across_in_;
  std::string guarded_;
  std::unique_ptr<JsonLineMask> direct_;
  std::string line_out_;  // a line the direct reader masked, kept for the next one
  std::size_t direct_lines_ = 0;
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
std::expected<Scan, SourceFault> mask_prefix(const ValueIndex& index, std::string_view text,
                                             std::size_t limit);
// As mask_prefix, appending to `out`: the bytes consumed. `out` keeps what was appended on a
// fault; the caller wipes it.
std::expected<std::size_t, SourceFault> scan_into(const ValueIndex& index, std::string_view text,
                                                  std::size_t limit, std::string& out);
std::expected<std::size_t, SourceFault> scan_into(const ValueIndex& index, std::string_view text,
                                                  std::size_t limit,
                                                  wiping_allocator::ZeroingString& out);

}  // namespace caldermoss::guard_stream_mask

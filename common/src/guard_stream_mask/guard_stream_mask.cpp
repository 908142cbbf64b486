#include "guard_stream_mask/guard_stream_mask.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "guard_stream_mask/across_lines.hpp"
#include "guard_stream_mask/json_line_mask.hpp"
#include "guard_stream_mask/line_guard.hpp"
#include "guard_stream_protocol/guard_stream_protocol.hpp"
#include "json/secret_text.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "secret/stack_wipe.hpp"

namespace caldermoss::guard_stream_mask {
namespace {

using json::Value;
using Kind = SourceFault::Kind;
namespace protocol = guard_stream_protocol;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// A line's numbers are 64-bit integers where they fit one, and doubles otherwise.
constexpr json::ReadOptions kLineJson{.wide_integers = json::WideIntegers::as_float};

void wipe(std::string& text) {
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// Runs `wipe` when the scope ends, however it ends.
template <class Wipe>
class WipedAtExit {
 public:
  explicit WipedAtExit(Wipe wipe) : wipe_(std::move(wipe)) {}
  ~WipedAtExit() { wipe_(); }
  WipedAtExit(const WipedAtExit&) = delete;
  WipedAtExit& operator=(const WipedAtExit&) = delete;

 private:
  Wipe wipe_;
};

// Length of the UTF-8 character at `p`, 0 for a byte that cannot start one.
std::size_t lead_length(unsigned char c) {
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF)
    return 2;
  if (c >= 0xE0 && c <= 0xEF)
    return 3;
  if (c >= 0xF0 && c <= 0xF4)
    return 4;
  return 0;
}

bool valid_char(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return false;
  }
  if (n == 3) {
    if (p[0] == 0xE0 && p[1] < 0xA0)
      return false;
    if (p[0] == 0xED && p[1] > 0x9F)
      return false;
  }
  if (n == 4) {
    if (p[0] == 0xF0 && p[1] < 0x90)
      return false;
    if (p[0] == 0xF4 && p[1] > 0x8F)
      return false;
  }
  return true;
}

// The chunks made into `out`, the copies left behind zeroed.
std::expected<void, SourceFault> moved(std::expected<std::vector<std::string>, SourceFault> chunks,
                                       MaskedChunks& out) {
  if (!chunks)
    return std::unexpected(chunks.error());
  for (auto& chunk : *chunks) {
    out.add(chunk);
    wipe(chunk);
  }
  return {};
}

class Walker {
 public:
  explicit Walker(const ValueIndex& values) : values_(values) {}

  std::expected<std::string, SourceFault> scan_all(std::string_view text) const {
    CALDERMOSS_TRY(scan, mask_prefix(values_, text, text.size()));
    if (scan.consumed != text.size()) {
      wipe(scan.out);
      return fault(Kind::EvidenceIncomplete);
    }
    return std::move(scan.out);
  }

  std::expected<std::string, SourceFault> mask_string(const std::string& text, int depth) const {
    if (depth > kMaxDepth)
      return fault(Kind::LimitExceeded);
    secret::note_stack_depth(detail::kLibraryStackBytes);
    if (!text.empty() && (text.front() == '"' || text.front() == '{' || text.front() == '[')) {
      if (auto inner = json::parse(text, kLineJson); inner) {
        auto walked = walk(*inner, false, {}, depth + 1);
        if (!walked) {
          zero_value(*inner);
          return std::unexpected(walked.error());
        }
        auto written = json::write(*inner);
        zero_value(*inner);
        if (!written)
          return fault(Kind::EvidenceIncomplete);
        // The JSON as written is read as text too: a value may run across what the walk reads
        // apart, such as a word and the quotation mark that ends its string.
        auto scanned = scan_all(*written);
        if (scanned && *scanned == *written) {
          wipe(*scanned);
          return std::move(*written);
        }
        wipe(*written);
        return scanned;
      }
    }
    return scan_all(text);
  }

  // A protocol word is kept as written, unless it carries a value: in its text, or in the JSON
  // it holds, read as a data string is read (an `id` may hold anything).
  std::expected<std::string, SourceFault> mask_word(const std::string& text, int depth) const {
    if (!text.empty() && (text.front() == '"' || text.front() == '{' || text.front() == '[')) {
      auto as_data = mask_string(text, depth + 1);
      if (!as_data)
        return as_data;
      // What the same reading writes with no value to find.
      static const std::vector<secret::SecretString> kNone;
      static const ValueIndex kNoValues(kNone);
      auto as_read = Walker(kNoValues).mask_string(text, depth + 1);
      if (!as_read || *as_read != *as_data) {
        if (as_read)
          wipe(*as_read);
        return as_data;
      }
      wipe(*as_read);
      wipe(*as_data);
    }
    return scan_all(text);
  }

  // protocol: the line's own structure; otherwise data of the program or the agent.
  std::expected<void, SourceFault> walk(Value& value, bool in_protocol, std::string_view enclosing,
                                        int depth) const {
    if (depth > kMaxDepth)
      return fault(Kind::LimitExceeded);
    secret::note_stack_depth();
    ++depth;
    if (value.is_string()) {
      auto& text = value.get_ref<std::string&>();
      CALDERMOSS_TRY(masked, mask_string(text, depth));
      wipe(text);
      text = std::move(masked);
      return {};
    }
    if (value.is_number()) {
      // A number can be a value too; it then goes on as the masked text.
      auto text = json::write(value);
      if (!text)
        return fault(Kind::EvidenceIncomplete);
      auto masked = scan_all(*text);
      const bool same = masked && *masked == *text;
      wipe(*text);
      if (!masked)
        return std::unexpected(masked.error());
      if (!same)
        value = std::move(*masked);
      return {};
    }
    if (value.is_array()) {
      for (auto& element : value)
        CALDERMOSS_CHECK(walk(element, in_protocol, enclosing, depth));
      return {};
    }
    if (!value.is_object())
      return {};

    std::optional<std::string> type;
    if (auto it = value.find("type"); it != value.end() && it->is_string())
      type = it->get<std::string>();
    std::vector<std::pair<std::string, Value>> members;
    members.reserve(value.size());
    for (auto& [name, member] : value.get_ref<Value::object_t&>()) {
      members.emplace_back(name, std::move(member));
      // A name is text of the line too: the object's own copy is zeroed as it is taken.
      ::explicit_bzero(const_cast<char*>(name.data()), name.size());
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Value rebuilt = Value::object();
    auto result = [&]() -> std::expected<void, SourceFault> {
      for (auto& [name, member] : members) {
        if (in_protocol && protocol::control_field(name, member, enclosing, type)) {
          auto& text = member.get_ref<std::string&>();
          CALDERMOSS_TRY(masked, mask_word(text, depth));
          wipe(text);
          text = std::move(masked);
        } else {
          const bool data = !in_protocol || protocol::data_field(name);
          CALDERMOSS_CHECK(walk(member, !data, name, depth));
        }
        CALDERMOSS_TRY(masked_name, mask_string(name, depth));
        wipe(name);
        if (rebuilt.contains(masked_name))
          return fault(Kind::EvidenceIncomplete);
        rebuilt[masked_name] = std::move(member);
      }
      return {};
    }();
    for (auto& [name, member] : members) {
      wipe(name);
      zero_value(member);
    }
    if (!result) {
      zero_value(rebuilt);
      return result;
    }
    value = std::move(rebuilt);
    return {};
  }

  static void zero_value(Value& value) { json::wipe_strings(value); }

 private:
  const ValueIndex& values_;
};

// A push, with how deep it went kept for the wipe where the reader rests when it replaced a value
// or refused the bytes, which may hold one. Between the pushes of one read the values stay in the
// mask's own memory anyway.
template <class Push>
auto keeping_reach(secret::PendingWipe& wipe, Push&& push) {
  const secret::StackReach reach;
  const std::size_t before = detail::values_replaced();
  auto result = push();
  wipe.keep(reach, !result || detail::values_replaced() != before);
  return result;
}

}  // namespace

void detail::end_line(std::string& line) {
  if (line.size() == line.capacity()) {
    std::string longer;
    longer.reserve(line.size() + 1);
    longer.append(line);
    wipe(line);
    line.swap(longer);
  }
  line.push_back('\n');
}

std::size_t& detail::values_replaced() {
  thread_local std::size_t replaced = 0;
  return replaced;
}

ValueIndex::ValueIndex(const std::vector<secret::SecretString>& values) : values_(&values) {
  for (const auto& value : values) {
    const auto v = value.reveal();
    if (v.empty())
      continue;
    const auto first = static_cast<unsigned char>(v[0]);
    first_[first] = true;
    if (v.size() == 1) {
      if (!single_[first])
        singles_.push_back(first);
      single_[first] = true;
    } else {
      const auto pair = first * 256u + static_cast<unsigned char>(v[1]);
      if (!pairs_.test(pair))
        starts_.push_back({first, static_cast<unsigned char>(v[1])});
      pairs_.set(pair);
    }
  }
  stops_.build(detail::ByteStops::Kind::high, starts_, singles_);
}

std::expected<Scan, SourceFault> mask_prefix(const std::vector<secret::SecretString>& values,
                                             std::string_view text, std::size_t limit) {
  return mask_prefix(ValueIndex(values), text, limit);
}

std::expected<Scan, SourceFault> mask_prefix(const ValueIndex& index, std::string_view text,
                                             std::size_t limit) {
  Scan scan;
  scan.out.reserve(limit);
  auto consumed = scan_into(index, text, limit, scan.out);
  if (!consumed) {
    wipe(scan.out);
    return std::unexpected(consumed.error());
  }
  scan.consumed = *consumed;
  return scan;
}

namespace {

template <class Text>
std::expected<std::size_t, SourceFault> scan_text(const ValueIndex& index, std::string_view text,
                                                  std::size_t limit, Text& out) {
  secret::note_stack_depth();
  std::size_t pos = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (pos < limit) {
    // Runs of plain bytes that begin no value are copied without comparing any.
    std::size_t run = pos;
    for (;;) {
      run = static_cast<std::size_t>(index.next_stop(text.data() + run, text.data() + limit) -
                                     text.data());
      if (run == limit || bytes[run] >= 0x80 || index.may_begin(text, run))
        break;
      ++run;
    }
    if (run > pos) {
      out.append(text.data() + pos, run - pos);
      pos = run;
      continue;
    }
    bool matched = false;
    if (index.may_begin(text, pos)) {
      for (const auto& value : index.values()) {
        const auto v = value.reveal();
        if (v.size() <= text.size() - pos && bytes[pos] == static_cast<unsigned char>(v[0]) &&
            std::memcmp(text.data() + pos, v.data(), v.size()) == 0) {
          out.append(kRedacted);
          ++detail::values_replaced();
          pos += v.size();
          matched = true;
          break;
        }
      }
    }
    if (matched)
      continue;
    const auto n = lead_length(bytes[pos]);
    if (n == 0)
      return fault(Kind::EvidenceIncomplete);
    if (pos + n > text.size())
      break;
    if (!valid_char(bytes + pos, n))
      return fault(Kind::EvidenceIncomplete);
    out.append(text.data() + pos, n);
    pos += n;
  }
  return pos;
}

}  // namespace

std::expected<std::size_t, SourceFault> scan_into(const ValueIndex& index, std::string_view text,
                                                  std::size_t limit, std::string& out) {
  return scan_text(index, text, limit, out);
}

std::expected<std::size_t, SourceFault> scan_into(const ValueIndex& index, std::string_view text,
                                                  std::size_t limit,
                                                  wiping_allocator::ZeroingString& out) {
  return scan_text(index, text, limit, out);
}

StreamMask::StreamMask(const ProjectEnvironment& values, OutputMode mode,
                       std::optional<StreamProvider> provider, LineReading reading)
    : json_lines_(mode == OutputMode::json_lines), provider_(provider) {
  // The values are written, read and sorted here: once per mask, so the wipe need not be close.
  // An allocation that fails on the way leaves by an exception, and the reach wipes then.
  const secret::StackReach reach(detail::kLibraryStackBytes);
  auto add = [&](std::string_view text) {
    values_.push_back(secret::SecretString::copy_of(text));
    // Filled in place, so that no temporary holds the value, and wiped on every way out.
    Value quoted(Value::value_t::string);
    const WipedAtExit quoted_wiped([&] { json::wipe_strings(quoted); });
    quoted.get_ref<std::string&>().assign(text);
    auto escaped = json::write(quoted);
    if (!escaped)
      return;
    const WipedAtExit escaped_wiped([&] { wipe(*escaped); });
    values_.push_back(
        secret::SecretString::copy_of(std::string_view(*escaped).substr(1, escaped->size() - 2)));
  };
  auto order = [&] {
    std::stable_sort(values_.begin(), values_.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
  };
  for (const auto& [name, value] : values) {
    if (!value.empty())
      add(value.reveal());
  }
  order();
  if (json_lines_) {
    // The line as written must hold none of these, whatever the walk made of it. A line holds
    // a line feed only at its end: values with one are looked for across the lines instead.
    std::vector<secret::SecretString> written;
    for (const auto& v : values_) {
      if (v.reveal().find('\n') == std::string_view::npos)
        written.push_back(v.clone());
    }
    guard_ = std::make_unique<detail::LineGuard>(std::move(written));
    // A script that puts a value between quotation marks prints it as the body of a JSON
    // string: what that body reads as is looked for in the strings and names read.
    for (const auto& [name, value] : values) {
      if (value.empty())
        continue;
      if (auto read = string_body(value.reveal()); read && read->reveal() != value.reveal())
        add(read->reveal());
    }
    order();
    // Across lines too, a value is looked for in what it reads as between quotation marks.
    across_ = std::make_unique<detail::AcrossLines>(values_);
    if (!across_->active())
      across_.reset();
  }
  for (const auto& v : values_)
    longest_ = std::max(longest_, v.size());
  index_ = std::make_unique<ValueIndex>(values_);
  if (json_lines_ && reading == LineReading::direct)
    direct_ = std::make_unique<JsonLineMask>(*index_);
  pending_.reserve(kMaxPending);
  reach.wipe();
}

StreamMask::~StreamMask() {
  wipe_.wipe();
}

void StreamMask::rest() {
  wipe_.wipe();
}

void StreamMask::consume(std::size_t n) {
  // The buffer keeps its storage: zero what leaves it, then move the rest down.
  auto bytes = pending_.bytes();
  const auto rest = bytes.size() - n;
  ::explicit_bzero(bytes.data(), n);
  if (rest > 0)
    std::memmove(bytes.data(), bytes.data() + n, rest);
  // Shrinking zeroes what it gives up, the copy left behind the moved rest included.
  pending_.resize(rest);
}

void MaskedChunks::wipe() {
  ::explicit_bzero(text_.data(), text_.size());
  clear();
}

void MaskedChunks::drop_open() {
  const std::size_t end = ends_.empty() ? 0 : ends_.back();
  ::explicit_bzero(text_.data() + end, text_.size() - end);
  text_.commit(text_.data() + end);
}

std::expected<std::vector<std::string>, SourceFault> StreamMask::push(std::string_view bytes,
                                                                      bool final) {
  if (pending_.size() + bytes.size() > kMaxPending)
    return fault(Kind::LimitExceeded);
  if (!json_lines_) {
    pending_.append(bytes);
    return keeping_reach(wipe_, [&] { return push_text(final); });
  }
  MaskedChunks out;
  CALDERMOSS_CHECK(push_into(bytes, final, out));
  std::vector<std::string> chunks;
  chunks.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    chunks.emplace_back(out[i]);
  out.wipe();
  return chunks;
}

std::expected<void, SourceFault> StreamMask::push_into(std::string_view bytes, bool final,
                                                       MaskedChunks& out) {
  return keeping_reach(wipe_, [&] { return mask_into(bytes, final, out); });
}

std::expected<void, SourceFault> StreamMask::mask_into(std::string_view bytes, bool final,
                                                       MaskedChunks& out) {
  out.clear();
  if (pending_.size() + bytes.size() > kMaxPending)
    return fault(Kind::LimitExceeded);
  if (!json_lines_) {
    pending_.append(bytes);
    return moved(push_text(final), out);
  }
  if (!across_) {
    auto made = lines_into(bytes, final, out);
    if (!made)
      out.wipe();
    return made;
  }
  // Each line is settled with the lines held before it, in the order they came, so that the
  // fault is the first line's that has one, wherever the pieces were cut. What a failed push
  // made, and what was held for it, never goes out.
  across_in_.clear();
  across_->begin();
  auto made = lines_into(bytes, final, across_in_);
  for (std::size_t i = 0; i < across_in_.size(); ++i) {
    if (!across_->take(across_in_[i], out)) {
      across_in_.wipe();
      out.wipe();
      return fault(Kind::EvidenceIncomplete);
    }
  }
  across_in_.wipe();
  if (!made) {
    out.wipe();
    across_->drop();
    return made;
  }
  if (final)
    across_->flush(out);
  return {};
}

std::expected<void, SourceFault> StreamMask::lines_into(std::string_view bytes, bool final,
                                                        MaskedChunks& out) {
  if (direct_)
    return push_read_lines(bytes, final, out);
  pending_.append(bytes);
  return push_lines(final, out);
}

std::expected<std::vector<std::string>, SourceFault> StreamMask::push_text(bool final) {
  const auto text = pending_.reveal();
  std::size_t limit = text.size();
  if (!final && longest_ > 0)
    limit = text.size() >= longest_ - 1 ? text.size() - (longest_ - 1) : 0;
  CALDERMOSS_TRY(scan, mask_prefix(*index_, text, limit));
  consume(scan.consumed);
  if (final && !pending_.empty()) {
    wipe(scan.out);
    return fault(Kind::EvidenceIncomplete);
  }
  std::vector<std::string> chunks;
  if (!scan.out.empty())
    chunks.push_back(std::move(scan.out));
  return chunks;
}

std::expected<void, SourceFault> StreamMask::push_lines(bool final, MaskedChunks& out) {
  // The lines read leave the buffer together: moving the rest down after each line would make
  // a piece of many short lines cost its size once per line.
  std::size_t done = 0;
  struct ConsumeRead {
    StreamMask& mask;
    std::size_t& done;
    ~ConsumeRead() { mask.consume(done); }
  } consume_read{*this, done};
  // A refused line goes with the rest of its push, as in the direct reader.
  auto failed = [&](Kind kind) {
    done = pending_.size();
    return fault(kind);
  };
  const bool claude = provider_ == StreamProvider::claude_code_cli;
  while (done < pending_.size()) {
    const auto text = pending_.reveal().substr(done);
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      if (!final)
        break;
      end = text.size() - 1;
    }
    const auto line = text.substr(0, end + 1);
    std::string masked;
    if (direct_ && direct_->mask(line, claude, pending_interrupt_.has_value(), masked)) {
      ++direct_lines_;
      if (auto guarded = guard(masked); !guarded)
        return failed(guarded.error().kind());
    } else {
      auto walked = tree_line(line);
      if (!walked)
        return failed(walked.error().kind());
      masked = std::move(*walked);
    }
    out.add(masked);
    wipe(masked);
    done += line.size();
  }
  return {};
}

// Whole lines are masked where they arrive; only a line still open at the end of the bytes is
// kept in pending, and it is finished first the next time.
std::expected<void, SourceFault> StreamMask::push_read_lines(std::string_view bytes, bool final,
                                                             MaskedChunks& out) {
  // The lines before a refused one stay in `out` for the caller, which settles them first.
  auto failed = [&](Kind kind) {
    out.drop_open();
    return fault(kind);
  };
  const bool claude = provider_ == StreamProvider::claude_code_cli;
  // One line: the one pass, then the direct reader, then the full walk.
  auto line_of = [&](std::string_view text, bool last) -> std::expected<std::size_t, SourceFault> {
    std::size_t used = 0;
    const std::size_t mark = out.storage().size();
    if (direct_->quick(text, last, claude, pending_interrupt_.has_value(), used, out.storage())) {
      ++direct_lines_;
      if (!direct_->proven() || !guard_->tokens_suffice())
        CALDERMOSS_CHECK(guard_written(out.storage(), mark));
      out.end_chunk();
      return used;
    }
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      if (!last)
        return 0;
      end = text.size() - 1;
    }
    const auto line = text.substr(0, end + 1);
    if (direct_->mask(line, claude, pending_interrupt_.has_value(), line_out_)) {
      ++direct_lines_;
      CALDERMOSS_CHECK(guard(line_out_));
      out.add(line_out_);
      wipe(line_out_);
      return line.size();
    }
    auto walked = tree_line(line);
    if (!walked)
      return std::unexpected(walked.error());
    out.add(*walked);
    wipe(*walked);
    return line.size();
  };
  if (!pending_.empty()) {
    const auto feed = bytes.find('\n');
    if (feed == std::string_view::npos && !final) {
      pending_.append(bytes);
      return {};
    }
    const auto head = feed == std::string_view::npos ? bytes.size() : feed + 1;
    pending_.append(bytes.substr(0, head));
    bytes.remove_prefix(head);
    auto done = line_of(pending_.reveal(), final && bytes.empty());
    consume(pending_.size());
    if (!done)
      return failed(done.error().kind());
  }
  while (!bytes.empty()) {
    auto done = line_of(bytes, final);
    if (!done)
      return failed(done.error().kind());
    if (*done == 0) {
      pending_.append(bytes);
      break;
    }
    bytes.remove_prefix(*done);
  }
  return {};
}

std::expected<std::string, SourceFault> StreamMask::tree_line(std::string_view line) {
  secret::note_stack_depth(detail::kLibraryStackBytes);
  const Walker walker(*index_);
  auto parsed = json::parse(line, kLineJson);
  if (!parsed)
    return fault(Kind::EvidenceIncomplete);
  Value& value = *parsed;
  bool answer = false;
  protocol::ClaudeResult result;
  if (pending_interrupt_)
    answer = protocol::is_claude_interrupt_response(value, *pending_interrupt_);
  if (provider_ == StreamProvider::claude_code_cli)
    result = protocol::claude_result_fields(value, pending_interrupt_.has_value());
  if (auto walked = walker.walk(value, true, {}, 0); !walked) {
    Walker::zero_value(value);
    return std::unexpected(walked.error());
  }
  const bool restore =
      value.is_object() && (answer || result.terminal_reason || result.task_notification);
  auto written = json::write_canonical(value);
  Walker::zero_value(value);
  if (!written)
    return fault(Kind::EvidenceIncomplete);
  detail::end_line(*written);
  CALDERMOSS_CHECK(guard(*written));
  if (!restore)
    return std::move(*written);
  // The fields given back are the protocol's own words and the id the parent sent: they are
  // put in after the guard, which would otherwise take a value found in them.
  json::ReadOptions options = kLineJson;
  options.max_bytes = written->size();
  auto guarded = json::parse(*written, options);
  wipe(*written);
  if (!guarded)
    return fault(Kind::EvidenceIncomplete);
  Value& line_value = *guarded;
  if (answer) {
    line_value["type"] = "control_response";
    line_value["response"]["request_id"] = *pending_interrupt_;
  }
  if (result.terminal_reason)
    line_value["terminal_reason"] = *result.terminal_reason;
  if (result.task_notification)
    line_value["origin"]["kind"] = "task-notification";
  auto restored = json::write_canonical(line_value);
  Walker::zero_value(line_value);
  if (!restored)
    return fault(Kind::EvidenceIncomplete);
  detail::end_line(*restored);
  return std::move(*restored);
}

std::expected<void, SourceFault> StreamMask::guard(std::string& line) {
  if (guard_->clear(line))
    return {};
  const bool masked = guard_->mask(line, guarded_);
  wipe(line);
  if (!masked)
    return fault(Kind::EvidenceIncomplete);
  line.swap(guarded_);
  return {};
}

std::expected<void, SourceFault> StreamMask::guard_written(detail::Written& out, std::size_t mark) {
  const std::string_view line(out.data() + mark, out.size() - mark);
  if (guard_->clear(line))
    return {};
  const bool masked = guard_->mask(line, guarded_);
  ::explicit_bzero(out.data() + mark, line.size());
  out.commit(out.data() + mark);
  if (!masked)
    return fault(Kind::EvidenceIncomplete);
  out.put(guarded_);
  wipe(guarded_);
  return {};
}

}  // namespace caldermoss::guard_stream_mask

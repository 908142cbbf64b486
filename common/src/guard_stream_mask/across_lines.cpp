#include "guard_stream_mask/across_lines.hpp"

#include <algorithm>
#include <optional>

namespace caldermoss::guard_stream_mask::detail {
namespace {

constexpr auto npos = std::string_view::npos;

// A line made only of these is a number, true, false or null: a line the writers made is one
// JSON value.
bool scalar_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

bool scalar_line(std::string_view line) {
  return !line.empty() && std::all_of(line.begin(), line.end(), scalar_byte);
}

// The bytes [from, to) of the line reach into the mask's own text, which is not the program's.
bool in_redacted(std::string_view line, std::size_t from, std::size_t to) {
  if (from == to)
    return false;
  const auto at = line.find(kRedacted, from >= kRedacted.size() ? from - kRedacted.size() + 1 : 0);
  return at != npos && at < to;
}

std::string masked_line() {
  std::string out = "\"";
  out.append(kRedacted);
  out.push_back('"');
  return out;
}

// A carriage return in a JSON line is white space, which the writers drop: a value that holds
// CR LF, or ends in CR where its line does, leaves with each CR before a line feed gone and a
// last one turned into the line's own feed. That form, where it differs and holds more than
// line feeds.
std::optional<secret::SecretString> as_written(std::string_view v) {
  if (v.find('\r') == npos)
    return std::nullopt;
  secret::SecretBuffer out;
  out.reserve(v.size());  // never longer: the storage does not move
  bool changed = false;
  bool text = false;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] != '\r') {
      text = text || v[i] != '\n';
      out.append(v.substr(i, 1));
      ++i;
      continue;
    }
    const std::size_t run = std::min(v.find_first_not_of('\r', i), v.size());
    if (run == v.size()) {
      out.append("\n");
      changed = true;
    } else if (v[run] == '\n') {
      changed = true;
    } else {
      text = true;
      out.append(v.substr(i, run - i));
    }
    i = run;
  }
  if (!changed || !text)
    return std::nullopt;
  return secret::SecretString(std::move(out));
}

}  // namespace

AcrossLines::AcrossLines(const std::vector<secret::SecretString>& values) {
  for (const auto& value : values) {
    if (value.reveal().find('\n') != npos)
      values_.push_back(value.clone());
    if (auto written = as_written(value.reveal()))
      values_.push_back(std::move(*written));
  }
  // The pieces point into the values, which stay where they are from here on.
  std::size_t reach = 0;
  std::size_t longest = 0;
  for (const auto& value : values_) {
    Pieces v;
    std::string_view rest = value.reveal();
    for (auto feed = rest.find('\n'); feed != npos; feed = rest.find('\n')) {
      v.parts.push_back(rest.substr(0, feed));
      rest.remove_prefix(feed + 1);
    }
    v.parts.push_back(rest);
    v.lines = v.parts.back().empty() ? v.parts.size() - 1 : v.parts.size();
    lead_ = lead_ || v.parts[0].empty();
    reach = std::max(reach, v.lines - 1);
    for (const auto part : v.parts)
      longest = std::max(longest, part.size());
    pieces_.push_back(std::move(v));
  }
  // Longer than any piece, so that a line cut to it equals none; with room before the piece for
  // the mask's text that may take it in.
  tail_ = longest + kRedacted.size() + 1;
  sent_.resize(reach);
  sent_before_.resize(reach);
  for (auto* ring : {&sent_, &sent_before_}) {
    for (auto& line : *ring) {
      line.out = true;
      // Room for the longest end kept, so that no assignment moves a line and leaves its old
      // bytes behind unwiped.
      line.text.reserve(tail_);
    }
  }
}

AcrossLines::~AcrossLines() {
  for (auto& line : held_)
    secret::wipe(line.text);
  for (auto& line : sent_)
    secret::wipe(line.text);
  for (auto& line : sent_before_)
    secret::wipe(line.text);
}

bool AcrossLines::stands(const Pieces& v, std::ptrdiff_t first, bool& whole) const {
  const auto have = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(held_.size()) - first);
  whole = have >= v.lines;
  const std::size_t last_part = v.parts.size() - 1;
  for (std::size_t m = 0; m < std::min(have, v.lines); ++m) {
    const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(m);
    if (at < 0)
      continue;  // the line that went out, where the value's empty first piece stands
    const Line& held = held_[static_cast<std::size_t>(at)];
    const std::string_view line = held.text;
    const std::string_view part = v.parts[m];
    std::size_t from = 0;
    std::size_t to = part.size();
    if (m == 0) {
      if (!line.ends_with(part))
        return false;
      from = line.size() - part.size();
      to = line.size();
    } else if (m < last_part) {
      if (line != part)
        return false;
    } else if (held.cut) {
      continue;  // a line's end tells nothing of its start: it may stand there
    } else if (!line.starts_with(part)) {
      return false;
    }
    if (in_redacted(line, from, to))
      return false;
  }
  return true;
}

bool AcrossLines::mask(const Pieces& v, std::ptrdiff_t first) {
  static const std::string kMasked = masked_line();
  bool masked = false;
  for (std::size_t m = 0; m < v.lines; ++m) {
    // Only the first piece can be empty in lines that stand: lines are never empty.
    if (v.parts[m].empty())
      continue;
    Line& held = held_[static_cast<std::size_t>(first + static_cast<std::ptrdiff_t>(m))];
    // What went out is out: the value is kept from the stream by the lines still here.
    if (held.out)
      continue;
    std::string& line = held.text;
    if (line != kMasked) {
      if (!scalar_line(line))
        return false;
      secret::wipe(line);
      line = kMasked;
      ++values_replaced();
    }
    masked = true;
  }
  // A value of line feeds alone has nothing a line could mask.
  return masked;
}

bool AcrossLines::take(std::string_view line, MaskedChunks& out) {
  secret::note_stack_depth();
  if (line.ends_with('\n'))
    line.remove_suffix(1);
  if (held_.empty() && !lead_ && std::none_of(pieces_.begin(), pieces_.end(), [&](const Pieces& v) {
        return line.ends_with(v.parts[0]);
      })) {
    // The usual line: nothing held, and no value can begin in it.
    out.storage().put(line);
    out.storage().put('\n');
    out.end_chunk();
    sent(line);
    return true;
  }
  held_.push_back(Line{std::string(line)});
  const auto size = static_cast<std::ptrdiff_t>(held_.size());
  // The values that stand whole now end in this line: all are found before any is masked, so
  // that masking one does not hide another that covers more.
  std::vector<std::pair<const Pieces*, std::ptrdiff_t>> found;
  for (const auto& v : pieces_) {
    const std::ptrdiff_t first = size - static_cast<std::ptrdiff_t>(v.lines);
    bool whole = false;
    if (first >= earliest(v) && stands(v, first, whole) && whole)
      found.emplace_back(&v, first);
  }
  for (const auto& [v, first] : found) {
    if (!mask(*v, first)) {
      drop();
      return false;
    }
  }
  // What goes out is every line before the first that a value may still be standing in.
  std::ptrdiff_t keep = size;
  for (const auto& v : pieces_) {
    const auto from = std::max(earliest(v), size - static_cast<std::ptrdiff_t>(v.lines) + 1);
    for (std::ptrdiff_t first = from; first < size; ++first) {
      bool whole = false;
      if (stands(v, first, whole) && !whole) {
        // A value that begins with a line feed has nothing in the line before it.
        keep = std::min(keep, v.parts[0].empty() ? first + 1 : first);
        break;
      }
    }
  }
  release(static_cast<std::size_t>(keep), out);
  return true;
}

void AcrossLines::flush(MaskedChunks& out) {
  release(held_.size(), out);
}

void AcrossLines::begin() {
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    sent_before_[i].text.assign(sent_[i].text);
    sent_before_[i].cut = sent_[i].cut;
  }
  next_before_ = next_;
  went_out_before_ = went_out_;
}

void AcrossLines::drop() {
  for (auto& line : held_)
    secret::wipe(line.text);
  held_.clear();
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    sent_[i].text.assign(sent_before_[i].text);
    sent_[i].cut = sent_before_[i].cut;
  }
  next_ = next_before_;
  went_out_ = went_out_before_;
  // The lines after the push follow those that went out before it.
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    const Line& line = sent_[(next_ + i) % sent_.size()];
    if (line.text.empty())
      continue;  // fewer lines than the ring holds have gone out
    held_.push_back(line);
  }
}

void AcrossLines::release(std::size_t n, MaskedChunks& out) {
  for (std::size_t i = 0; i < n; ++i) {
    Line& line = held_.front();
    if (!line.out) {
      out.storage().put(line.text);
      out.storage().put('\n');
      out.end_chunk();
      sent(line.text);
    }
    secret::wipe(line.text);
    held_.pop_front();
  }
}

void AcrossLines::sent(std::string_view line) {
  went_out_ = true;
  if (sent_.empty())
    return;
  Line& slot = sent_[next_];
  next_ = (next_ + 1) % sent_.size();
  slot.cut = line.size() > tail_;
  slot.text.assign(slot.cut ? line.substr(line.size() - tail_) : line);
}

}  // namespace caldermoss::guard_stream_mask::detail

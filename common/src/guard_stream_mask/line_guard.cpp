#include "guard_stream_mask/line_guard.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "json/secret_text.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::guard_stream_mask::detail {
namespace {

constexpr auto npos = std::string_view::npos;

// `at` lies in a "[redacted secret]" that begins at most its length before it.
bool in_redacted(std::string_view line, std::size_t at) {
  const std::size_t back = std::min(at, kRedacted.size() - 1);
  const auto found = line.substr(at - back, back + kRedacted.size()).find(kRedacted);
  return found != npos && found <= back;
}

// A "[redacted secret]" begins after `at` and before `at + n`.
bool reaches_redacted(std::string_view line, std::size_t at, std::size_t n) {
  const auto found = line.substr(at + 1, n - 1 + kRedacted.size() - 1).find(kRedacted);
  return found != npos && found + 1 < n;
}

// A value beginning so could begin outside every string and number of a compact line: at its
// punctuation, its line feed, or in true, false and null.
bool begins_like_punctuation(std::string_view v) {
  if (std::string_view("\"{}[],:\n").find(v[0]) != npos)
    return true;
  if (v.size() == 1)
    return std::string_view("truefalsn").find(v[0]) != npos;
  static constexpr std::string_view kPairs[] = {"tr", "ru", "ue", "fa", "al",
                                                "ls", "se", "nu", "ul", "ll"};
  const auto pair = v.substr(0, 2);
  if (std::find(std::begin(kPairs), std::end(kPairs), pair) != std::end(kPairs))
    return true;
  return (v[0] == 'e' || v[0] == 'l') && std::string_view(",}]\n").find(v[1]) != npos;
}

// One character or escape of a string as the writer spells it.
std::size_t unit_length(std::string_view body, std::size_t at) {
  const auto c = static_cast<unsigned char>(body[at]);
  std::size_t n = 1;
  if (c == '\\')
    n = at + 1 < body.size() && body[at + 1] == 'u' ? 6 : 2;
  else if (c >= 0xF0)
    n = 4;
  else if (c >= 0xE0)
    n = 3;
  else if (c >= 0xC0)
    n = 2;
  return std::min(n, body.size() - at);
}

// The bytes between a string's quotation marks, and whether it names a member.
struct Span {
  std::size_t begin;
  std::size_t end;
  bool name;
};

// A byte of a number or of true, false and null, as a compact line writes them.
bool scalar_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

bool strings_of(std::string_view line, std::vector<Span>& spans) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"')
      continue;
    const std::size_t begin = ++i;
    while (i < line.size() && line[i] != '"')
      i += line[i] == '\\' ? 2u : 1u;
    if (i >= line.size())
      return false;
    std::size_t next = i + 1;
    while (next < line.size() && (line[next] == ' ' || line[next] == '\t' || line[next] == '\r'))
      ++next;
    spans.push_back({begin, i, next < line.size() && line[next] == ':'});
  }
  return true;
}

}  // namespace

LineGuard::LineGuard(std::vector<secret::SecretString> values)
    : values_(std::move(values)),
      index_(values_),
      starts_(ByteStops::Kind::value, index_.starts(), index_.singles()) {
  for (const auto& value : values_) {
    if (!value.empty() && begins_like_punctuation(value.reveal()))
      tokens_suffice_ = false;
  }
}

std::size_t LineGuard::find(std::string_view line, std::size_t from, std::size_t& length) const {
  secret::note_stack_depth();
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  for (const char* p = begin + from; (p = starts_.find_as<ByteStops::Kind::value>(p, end)) != end;
       ++p) {
    const auto at = static_cast<std::size_t>(p - begin);
    if (!index_.may_begin(line, at))
      continue;
    int covered = -1;  // not asked yet
    for (const auto& value : values_) {
      const auto v = value.reveal();
      if (v.empty() || v.size() > line.size() - at || std::memcmp(p, v.data(), v.size()) != 0)
        continue;
      if (covered < 0)
        covered = in_redacted(line, at) ? 1 : 0;
      if (covered == 1)
        break;
      if (reaches_redacted(line, at, v.size()))
        continue;
      length = v.size();
      return at;
    }
  }
  return npos;
}

bool LineGuard::clear(std::string_view line) const {
  std::size_t n = 0;
  return find(line, 0, n) == npos;
}

bool LineGuard::mask(std::string_view line, std::string& out) const {
  secret::note_stack_depth(kLibraryStackBytes);
  secret::wipe(out);
  auto refuse = [&] {
    secret::wipe(out);
    return false;
  };
  std::vector<Span> spans;
  if (!strings_of(line, spans))
    return refuse();
  std::size_t copied = 0;
  std::size_t from = 0;
  std::size_t n = 0;
  bool names = false;
  for (std::size_t at = 0; (at = find(line, from, n)) != npos;) {
    // The string it stands in is the last to begin at or before it, and must hold all of it.
    const auto after = std::upper_bound(spans.begin(), spans.end(), at,
                                        [](std::size_t a, const Span& s) { return a < s.begin; });
    if (after == spans.begin() || at >= std::prev(after)->end) {
      // Outside every string: a number, true, false or null that holds all of it becomes the
      // mask's text as a string, which leaves the line one JSON value.
      std::size_t first = at;
      while (first > copied && scalar_byte(line[first - 1]))
        --first;
      std::size_t last = at;
      while (last < line.size() && scalar_byte(line[last]))
        ++last;
      if (last < at + n || first == last)
        return refuse();
      out.append(line.substr(copied, first - copied));
      out.push_back('"');
      out.append(kRedacted);
      ++values_replaced();
      out.push_back('"');
      copied = last;
      from = copied;
      continue;
    }
    const Span& s = *std::prev(after);
    if (at + n > s.end)
      return refuse();
    // Widened to whole characters and escapes, so that the string stays one.
    const std::string_view body = line.substr(s.begin, s.end - s.begin);
    std::size_t start = 0;
    while (start + unit_length(body, start) <= at - s.begin)
      start += unit_length(body, start);
    std::size_t stop = start;
    while (stop < at + n - s.begin)
      stop += unit_length(body, stop);
    out.append(line.substr(copied, s.begin + start - copied));
    out.append(kRedacted);
    ++values_replaced();
    copied = s.begin + stop;
    from = copied;
    names = names || s.name;
  }
  out.append(line.substr(copied));

  // Whole characters of a string replaced by plain text leave it a string; a masked name can
  // repeat another or change the order of its object's names: read, and written again in order.
  if (names) {
    json::ReadOptions options;
    options.max_bytes = out.size();
    auto parsed = json::parse(out, options);
    if (!parsed)
      return refuse();
    auto written = json::write_canonical(*parsed);
    json::wipe_strings(*parsed);
    if (!written)
      return refuse();
    secret::wipe(out);
    out = std::move(*written);
    end_line(out);
  }
  return clear(out) || refuse();
}

}  // namespace caldermoss::guard_stream_mask::detail

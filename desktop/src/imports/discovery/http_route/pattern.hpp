#pragma once

// Fixed patterns of the discovery checks, compiled once with Unicode classes and a match limit.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct pcre2_real_match_data_8;

namespace caldermoss::imports::discovery_http_route {

using ByteRange = std::pair<std::size_t, std::size_t>;

class Pattern;

// One match: the whole range and the capture groups that took part.
class Match {
 public:
  ByteRange whole() const { return *group(0); }
  std::optional<ByteRange> group(int index) const;

 private:
  friend class Pattern;
  const std::size_t* offsets_ = nullptr;
  int count_ = 0;
};

class Pattern {
 public:
  // A fixed pattern that does not compile is a programming error: the process ends.
  explicit Pattern(std::string_view source);
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  // True when the pattern matches anywhere. A matcher error (ill-formed UTF-8, limit reached)
  // also answers true, so callers refuse text they could not judge.
  bool search(std::string_view text) const;
  // True only on a real match: for tests whose match lets text through.
  bool matches(std::string_view text) const;

  // Calls `on_match` for each match, left to right without overlap, until it answers false.
  // False when the matcher failed.
  template <class F>
  bool each(std::string_view text, F&& on_match) const {
    // Match data of its own, as a callback may run other patterns.
    Scratch scratch;
    if (!scratch.ready())
      return false;
    std::size_t from = 0;
    for (;;) {
      Match m;
      const int rc = next(text, from, scratch, m);
      if (rc == 0)
        return true;
      if (rc < 0)
        return false;
      if (!on_match(static_cast<const Match&>(m)))
        return true;
      const auto [start, end] = m.whole();
      from = end > start ? end : advance(text, end);
      if (from > text.size())
        return true;
    }
  }

 private:
  class Scratch {
   public:
    Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();
    bool ready() const { return data_ != nullptr; }
    pcre2_real_match_data_8* get() const { return data_; }

   private:
    pcre2_real_match_data_8* data_ = nullptr;
  };

  // 1 on a match, 0 when there is none, -1 on an error.
  int next(std::string_view text, std::size_t from, const Scratch& scratch, Match& out) const;
  static std::size_t advance(std::string_view text, std::size_t at);

  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
};

}  // namespace caldermoss::imports::discovery_http_route

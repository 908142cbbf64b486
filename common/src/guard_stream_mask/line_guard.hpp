#pragma once

// The last look at a JSON line before it leaves the mask. The walk masks what it reads, but a
// value can still stand in what is written: spelled by the writer's escapes, across a string's
// end, in a number. Whatever made the line, none of the values (nor their escaped forms) may
// stand in it: a value found in a string is masked where it stands, one found in a number, true,
// false or null turns that token into the mask's text as a string, and anywhere else (across a
// string's end, in the punctuation) the line is refused.
//
// "[redacted secret]" is the mask's own text: what stands inside it, or reaches into it, is not
// the program's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "guard_stream_mask/byte_stops.hpp"
#include "guard_stream_mask/guard_stream_mask.hpp"
#include "secret/secret_buffer.hpp"
#include "secret/stack_wipe.hpp"

namespace caldermoss::guard_stream_mask::detail {

// The stack a call into the JSON library (a parse, a write, a wipe of the strings) may use below
// its caller: it goes down once for each level the JSON nests.
inline constexpr std::size_t kLibraryStackBytes = secret::library_levels(kMaxDepth);

class LineGuard {
 public:
  // `values`: each value and its escaped form.
  explicit LineGuard(std::vector<secret::SecretString> values);
  LineGuard(const LineGuard&) = delete;
  LineGuard& operator=(const LineGuard&) = delete;

  // No value stands in `line`: one search for where a value may begin, the usual answer.
  bool clear(std::string_view line) const;
  // `line` (with its line feed) with every value that stands in one of its strings or scalars
  // masked there, in `out`. False, `out` wiped, when a value stands anywhere else or the masked
  // line would not be one JSON value with names that differ: the line may not leave.
  bool mask(std::string_view line, std::string& out) const;
  // No value begins with a byte that a compact line has outside its strings and numbers, so a
  // line written from tokens each known to begin no value holds none.
  bool tokens_suffice() const { return tokens_suffice_; }

 private:
  // The first value standing at or after `from` (not in the mask's own text), its length in
  // `length`; npos for none.
  std::size_t find(std::string_view line, std::size_t from, std::size_t& length) const;

  std::vector<secret::SecretString> values_;
  ValueIndex index_;
  ByteStops starts_;
  bool tokens_suffice_ = true;
};

}  // namespace caldermoss::guard_stream_mask::detail

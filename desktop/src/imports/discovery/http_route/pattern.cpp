/*
 * Wraps PCRE2 for the fixed patterns. The constructor compiles the pattern and sets the limits,
 * and all matching then goes through next(), which reduces the library's result to match, no match
 * or error. The callers decide what an error means: search() answers true, matches() answers false
 * and each() reports failure.
 */
#include "imports/discovery/http_route/pattern.hpp"

#include "log/log.hpp"

// Must come before the include: it maps the generic PCRE2 names to the 8-bit functions and types
// that the header declares ahead.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>

namespace caldermoss::imports::discovery_http_route {
namespace {

// The checked texts are bounded by their callers' limits; this only stops a pathological input
// from running away with the matcher.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

[[noreturn]] void fixed_pattern_failed() {
  log::always("fixed discovery content pattern");
  std::abort();
}

}  // namespace

std::optional<ByteRange> Match::group(int index) const {
  if (index < 0 || index >= count_)
    return std::nullopt;
  const std::size_t start = offsets_[2 * index];
  const std::size_t end = offsets_[2 * index + 1];
  // A group in an alternative that was not taken is unset, though its number lies below the count.
  if (start == PCRE2_UNSET)
    return std::nullopt;
  return ByteRange{start, end};
}

Pattern::Pattern(std::string_view source) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                        PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  context_ = pcre2_match_context_create(nullptr);
  if (code_ == nullptr || context_ == nullptr)
    fixed_pattern_failed();
  pcre2_set_match_limit(context_, kMatchLimit);
  pcre2_set_depth_limit(context_, kDepthLimit);
  // The JIT is optional: without it the interpreter gives the same answers.
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() {
  pcre2_match_context_free(context_);
  pcre2_code_free(code_);
}

Pattern::Scratch::Scratch() : data_(pcre2_match_data_create(32, nullptr)) {}

Pattern::Scratch::~Scratch() {
  pcre2_match_data_free(data_);
}

int Pattern::next(std::string_view text, std::size_t from, const Scratch& scratch,
                  Match& out) const {
  // The start offset is passed separately instead of cutting the text, so \b and ^ still see what
  // comes before it and the offsets count from the start of the text.
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                             scratch.get(), context_);
  if (rc == PCRE2_ERROR_NOMATCH)
    return 0;
  // Zero would mean that the match data was too small for the groups, so it counts as an error
  // too.
  if (rc <= 0)
    return -1;
  // The offsets belong to the scratch, so a Match is usable only while that lives and until its
  // next match.
  out.offsets_ = pcre2_get_ovector_pointer(scratch.get());
  out.count_ = rc;
  return 1;
}

std::size_t Pattern::advance(std::string_view text, std::size_t at) {
  ++at;
  // Skips UTF-8 continuation bytes, since a match must start on a character: from 0 in a text
  // starting with a two-byte letter this gives 2.
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
    ++at;
  return at;
}

bool Pattern::search(std::string_view text) const {
  Scratch scratch;
  if (!scratch.ready())
    return true;
  Match m;
  return next(text, 0, scratch, m) != 0;
}

bool Pattern::matches(std::string_view text) const {
  Scratch scratch;
  if (!scratch.ready())
    return false;
  Match m;
  return next(text, 0, scratch, m) == 1;
}

}  // namespace caldermoss::imports::discovery_http_route

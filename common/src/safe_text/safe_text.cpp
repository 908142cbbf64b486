#include "safe_text/safe_text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>

#include "digest/digest.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace caldermoss::safe_text {
namespace {

// Unicode White_Space, spelled out: PCRE2's \s under UCP also takes U+180E, which is not white
// space.
#define CM_WS                                                                        \
  "\\x{9}-\\x{d}\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}" \
  "\\x{202f}\\x{205f}\\x{3000}"

constexpr std::string_view kSecretPattern =
    "(?i)(?:^|[^A-Za-z0-9_])(?:"
    "sk-[A-Za-z0-9_-]{8,}"
    "|gh[pousr]_[A-Za-z0-9_]{8,}"
    "|github_pat_[A-Za-z0-9_]{8,}"
    "|Bearer[" CM_WS
    "]+[A-Za-z0-9._~+/=-]{8,}"
    "|(?:api[_-]?key|client[_-]?secret|authorization)[" CM_WS "]*[:=][" CM_WS "]*[^" CM_WS
    ";,]+"
    ")";

constexpr std::string_view kPathPattern =
    "(?:^|[" CM_WS "=\"'(])(?:/[^" CM_WS "]|[A-Za-z]:[\\\\/])";

#undef CM_WS

// Inputs are short (the callers' limits are at most a few thousand characters), so this only
// guards against a pathological input blowing up the matcher.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

class Pattern {
 public:
  Pattern(std::string_view source, const char* failure) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    if (code_ == nullptr || context_ == nullptr) {
      log::always("{}", failure);
      std::abort();
    }
    pcre2_set_match_limit(context_, kMatchLimit);
    pcre2_set_depth_limit(context_, kDepthLimit);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }

  // True on a match; a matcher error (bad UTF-8, limit hit) also answers true so that callers
  // refuse text they could not judge.
  bool search(std::string_view text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data)
      return true;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               data.get(), context_);
    return rc != PCRE2_ERROR_NOMATCH;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

const Pattern& secret_pattern() {
  static const Pattern pattern(kSecretPattern, "fixed import metadata pattern");
  return pattern;
}

const Pattern& path_pattern() {
  static const Pattern pattern(kPathPattern, "fixed public path pattern");
  return pattern;
}

}  // namespace

bool contains_secret_token(std::string_view text) {
  return secret_pattern().search(text);
}

bool safe_text(std::string_view text, std::size_t max) {
  // The length check comes before the patterns, so overlong text never reaches them.
  const auto count = text::code_point_count(text);
  if (!count)
    return false;
  if (text::trim(text).empty())
    return false;
  if (*count > max)
    return false;
  if (text::contains_control(text))
    return false;
  if (secret_pattern().search(text))
    return false;
  if (path_pattern().search(text))
    return false;
  return true;
}

bool uuid(std::string_view text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !digest::is_hex_digit(text[i]))
      return false;
  }
  const char version = text[14];
  const char variant = text[19];
  if (version >= '1' && version <= '8' &&
      std::string_view("89abAB").find(variant) != std::string_view::npos) {
    return true;
  }
  bool all_zero = true;
  bool all_f = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-')
      continue;
    all_zero = all_zero && text[i] == '0';
    all_f = all_f && (text[i] == 'f' || text[i] == 'F');
  }
  return all_zero || all_f;
}

}  // namespace caldermoss::safe_text

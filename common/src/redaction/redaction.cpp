#include "redaction/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>

namespace caldermoss::redaction {
namespace {

struct Rule {
  std::string_view pattern;
  std::string_view replacement;
};

// Applied in this order: a bearer token that is an OpenAI key is replaced by the first rule, so
// the second no longer sees it, and the third then takes "Bearer" as an authorization value.
constexpr std::array kRules{
    Rule{R"re(sk-[A-Za-z0-9_-]{8,})re", "[redacted openai key]"},
    Rule{R"re((?i)Bearer\s+[A-Za-z0-9._~+/=-]{8,})re", "Bearer [redacted bearer token]"},
    Rule{R"re((?i)\b(api[_-]?key|client[_-]?secret|authorization)\s*[:=]\s*[^\s;,]+)re",
         "$1[redacted secret]"},
    // The same names as quoted JSON members, as provider error bodies echo them.
    Rule{
        R"re((?i)"(api[_-]?key|client[_-]?secret|authorization|x-goog-api-key)"\s*:\s*"(?:[^"\\]|\\.)*")re",
        R"re("$1":"[redacted secret]")re"},
    // The shapes of the keys this application keeps for its outside services.
    Rule{R"re(AIza[0-9A-Za-z_-]{20,})re", "[redacted gemini key]"},
    Rule{R"re(tgp_v1_[A-Za-z0-9_-]{8,})re", "[redacted together key]"},
    Rule{R"re(\b[0-9a-fA-F]{64}\b)re", "[redacted together key]"},
    Rule{
        R"re(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}:[A-Za-z0-9_-]{8,})re",
        "[redacted higgsfield key]"},
    Rule{R"re((?i)\bexpo_[A-Za-z0-9_-]{8,})re", "[redacted expo token]"},
};

constexpr std::uint32_t kMatchLimit = 1'000'000;
// What a text becomes when a rule cannot run to the end: nothing of it is shown.
constexpr std::string_view kUnredactable = "[redacted text]";

struct Compiled {
  std::array<pcre2_code*, kRules.size()> codes{};
  pcre2_match_context* context = nullptr;
  bool ok = true;

  Compiled() {
    context = pcre2_match_context_create(nullptr);
    ok = context != nullptr && pcre2_set_match_limit(context, kMatchLimit) == 0;
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      codes[i] = pcre2_compile(
          reinterpret_cast<PCRE2_SPTR>(kRules[i].pattern.data()), kRules[i].pattern.size(),
          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
      ok = ok && codes[i] != nullptr;
    }
  }
  ~Compiled() {
    for (pcre2_code* code : codes)
      pcre2_code_free(code);
    pcre2_match_context_free(context);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
};

const Compiled& compiled() {
  static const Compiled patterns;
  return patterns;
}

bool substitute(const Compiled& c, std::size_t rule, std::string& text) {
  const Rule& r = kRules[rule];
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(c.codes[rule], nullptr), &pcre2_match_data_free);
  if (!data)
    return false;
  std::string out(text.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc =
        pcre2_substitute(c.codes[rule], reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, data.get(),
                         c.context, reinterpret_cast<PCRE2_SPTR>(r.replacement.data()),
                         r.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == 0)
      return true;  // nothing matched: the text stays as it is
    if (rc > 0) {
      out.resize(length);
      text = std::move(out);
      return true;
    }
    if (rc != PCRE2_ERROR_NOMEMORY)
      return false;
    out.assign(length, '\0');  // the length needed, told by the overflow option
  }
  return false;
}

}  // namespace

std::string redact_secret_text(std::string_view input) {
  const Compiled& c = compiled();
  if (!c.ok)
    return std::string(kUnredactable);
  std::string text(input);
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    if (!substitute(c, i, text))
      return std::string(kUnredactable);
  }
  return text;
}

}  // namespace caldermoss::redaction

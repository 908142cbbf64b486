#include "unicode/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace caldermoss::unicode {
namespace {

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

}  // namespace

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = icu::Normalizer2::getNFCInstance(status);
  const icu::UnicodeString source = from_utf8(text);
  if (U_FAILURE(status) || form == nullptr)
    return to_utf8(source);
  icu::UnicodeString result = form->normalize(source, status);
  // The NFC data are built into the library; a failure here leaves the text unnormalised rather
  // than losing it.
  return to_utf8(U_FAILURE(status) ? source : result);
}

std::string full_lower(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

}  // namespace caldermoss::unicode

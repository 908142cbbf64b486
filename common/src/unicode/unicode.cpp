#include "unicode/unicode.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <vector>

namespace caldermoss::unicode {
namespace {

// ICU's C functions only: they are plain calls, so the library can be loaded on first use.
using Utf16 = std::vector<UChar>;

constexpr UChar32 kReplacement = 0xFFFD;

// A UTF-16 conversion sized by a pre-flight: the call reports the length it needs when the
// buffer is short, and is then made again with room for it.
template <typename Convert>
bool convert_into(Utf16& out, std::int32_t guess, Convert&& convert) {
  out.resize(static_cast<std::size_t>(guess > 0 ? guess : 1));
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = convert(out.data(), static_cast<std::int32_t>(out.size()), status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status))
      return false;
    out.resize(static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

// Ill-formed sequences become U+FFFD, as the C++ string class of ICU does.
Utf16 from_utf8(std::string_view text) {
  Utf16 out;
  const auto length = static_cast<std::int32_t>(text.size());
  if (!convert_into(out, length, [&](UChar* dest, std::int32_t capacity, UErrorCode& status) {
        std::int32_t written = 0;
        u_strFromUTF8WithSub(dest, capacity, &written, text.data(), length, kReplacement, nullptr,
                             &status);
        return written;
      }))
    out.clear();
  return out;
}

std::string to_utf8(const Utf16& text) {
  std::string out(text.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t written = 0;
  u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &written, text.data(),
                     static_cast<std::int32_t>(text.size()), kReplacement, nullptr, &status);
  // Three bytes per UTF-16 unit always suffice, so only a broken library fails here.
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
  return out;
}

}  // namespace

std::string nfc(std::string_view text) {
  const Utf16 source = from_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* form = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status) || form == nullptr)
    return to_utf8(source);
  Utf16 result;
  const bool normalized = convert_into(
      result, static_cast<std::int32_t>(source.size()),
      [&](UChar* dest, std::int32_t capacity, UErrorCode& call_status) {
        return unorm2_normalize(form, source.data(), static_cast<std::int32_t>(source.size()), dest,
                                capacity, &call_status);
      });
  // The NFC data are built into the library; a failure here leaves the text unnormalised rather
  // than losing it.
  return to_utf8(normalized ? result : source);
}

std::string full_lower(std::string_view text) {
  const Utf16 source = from_utf8(text);
  Utf16 result;
  // The root locale is the empty name.
  if (!convert_into(result, static_cast<std::int32_t>(source.size()),
                    [&](UChar* dest, std::int32_t capacity, UErrorCode& status) {
                      return u_strToLower(dest, capacity, source.data(),
                                          static_cast<std::int32_t>(source.size()), "", &status);
                    }))
    return to_utf8(source);
  return to_utf8(result);
}

}  // namespace caldermoss::unicode

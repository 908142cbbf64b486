/*
 * Decides whether the first bytes of a file fit both its declared type and its extension.
 * validate_media_signature takes the extension from the name, finds the table row for the declared
 * type, and lets passes run that row's test on the bytes. Anything the table does not list is
 * refused. The tests look only at the head they are given, so those that search for a word depend
 * on how much of the file the caller read.
 */
#include "media/analysis/media_signature/media_signature.hpp"

#include <array>

#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::artifact_analysis::media_signature {
namespace {

// Names the check a row uses, so types with the same container can share one. Only brand_exact and
// brand_prefix read the row's brands.
enum class Test {
  pdf,
  png,
  jpeg,
  webp,
  wave,
  aiff,
  mpeg_audio,
  adts,
  ogg,
  opus,
  flac,
  mpeg_video,
  avi,
  flv,
  asf,
  webm,
  any,
  brand_exact,
  brand_prefix,
};

// Extensions must be lower case, because they are compared with a lower-cased one. Brands for an
// exact test need all four characters, padded with spaces as in "qt  "; for a prefix test the
// first three count.
struct Row {
  std::string_view mime;
  std::array<std::string_view, 4> extensions;  // unused places are empty
  Test test;
  std::array<std::string_view, 6> brands = {};
};

// The declared type picks the row; an extension may appear in several.
const std::array<Row, 28>& rows() {
  // Adding a type means raising the row count too. Too small a count does not compile, and too
  // large a one leaves blank rows that match nothing.
  static const std::array<Row, 28> table{{
      {"application/pdf", {"pdf"}, Test::pdf},
      {"image/png", {"png"}, Test::png},
      {"image/jpeg", {"jpg", "jpeg"}, Test::jpeg},
      {"image/webp", {"webp"}, Test::webp},
      {"image/heic", {"heic"}, Test::brand_exact, {"heic", "heix", "hevc", "hevx"}},
      {"image/heif", {"heif"}, Test::brand_exact, {"mif1", "msf1", "heif"}},
      {"audio/wav", {"wav"}, Test::wave},
      {"audio/mp3", {"mp3"}, Test::mpeg_audio},
      {"audio/mpeg", {"mp3", "mp2", "mpg", "mpeg"}, Test::mpeg_audio},
      {"audio/aiff", {"aif", "aiff"}, Test::aiff},
      {"audio/aac", {"aac"}, Test::adts},
      {"audio/ogg", {"ogg", "oga"}, Test::ogg},
      {"audio/opus", {"opus"}, Test::opus},
      {"audio/flac", {"flac"}, Test::flac},
      {"audio/m4a", {"m4a", "mp4"}, Test::brand_prefix, {"M4A", "mp4", "iso"}},
      {"audio/webm", {"webm", "weba"}, Test::webm},
      {"audio/l16", {"pcm", "l16"}, Test::any},
      {"audio/alaw", {"alaw"}, Test::any},
      {"audio/mulaw", {"ulaw", "mulaw"}, Test::any},
      {"video/mp4", {"mp4", "m4v"}, Test::brand_prefix, {"iso", "mp4", "avc", "das", "M4V", "MSN"}},
      {"video/mpeg", {"mpeg"}, Test::mpeg_video},
      {"video/mpg", {"mpg"}, Test::mpeg_video},
      {"video/quicktime", {"mov"}, Test::brand_exact, {"qt  "}},
      {"video/avi", {"avi"}, Test::avi},
      {"video/x-flv", {"flv"}, Test::flv},
      {"video/webm", {"webm"}, Test::webm},
      {"video/wmv", {"wmv"}, Test::asf},
      {"video/3gpp", {"3gp", "3gpp"}, Test::brand_prefix, {"3gp", "3g2"}},
  }};
  return table;
}

// Does no bounds check, so callers test the size first. Without the cast, a signed char holding
// 0xFF would compare as -1.
unsigned char byte_at(std::string_view b, std::size_t i) {
  return static_cast<unsigned char>(b[i]);
}

bool starts(std::string_view b, std::string_view prefix) {
  return b.size() >= prefix.size() && b.substr(0, prefix.size()) == prefix;
}

// The size test comes first because substr throws when the offset lies past the end.
bool at(std::string_view b, std::size_t offset, std::string_view word) {
  return b.size() >= offset + word.size() && b.substr(offset, word.size()) == word;
}

// The brands of an ISO media file: 4-byte groups from offset 8 up to the first 128 bytes.
bool brand(std::string_view b, const std::array<std::string_view, 6>& brands, bool prefix_only) {
  if (b.size() < 8 || !at(b, 4, "ftyp"))
    return false;
  const std::string_view window = b.substr(0, std::min<std::size_t>(b.size(), 128));
  // With a full window the groups start at 8, 12 and so on up to 124. A head of 10 bytes has no
  // whole group and fails.
  for (std::size_t offset = 8; offset + 4 <= window.size(); offset += 4) {
    const std::string_view group = window.substr(offset, 4);
    for (std::string_view wanted : brands) {
      if (wanted.empty())
        continue;
      // By prefix, "isom" matches "iso" and "mp42" matches "mp4". In exact mode "heic" matches
      // only "heic".
      if (prefix_only ? group.substr(0, 3) == wanted.substr(0, 3) : group == wanted)
        return true;
    }
  }
  return false;
}

bool passes(const Row& row, std::string_view b) {
  static constexpr char kPng[] = "\x89PNG\r\n\x1a\n";
  static constexpr unsigned char kAsf[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  switch (row.test) {
    case Test::pdf:
      return starts(b, "%PDF-");
    case Test::png:
      // The explicit length leaves out the literal's terminating zero.
      return starts(b, std::string_view(kPng, 8));
    case Test::jpeg:
      return b.size() >= 3 && byte_at(b, 0) == 0xFF && byte_at(b, 1) == 0xD8 &&
             byte_at(b, 2) == 0xFF;
    case Test::webp:
      return b.size() >= 12 && starts(b, "RIFF") && at(b, 8, "WEBP");
    case Test::wave:
      // Bytes 4 to 7 hold the chunk size, which is not checked.
      return b.size() >= 12 && (starts(b, "RIFF") || starts(b, "RIFX") || starts(b, "RF64")) &&
             at(b, 8, "WAVE");
    case Test::aiff:
      return b.size() >= 12 && starts(b, "FORM") && at(b, 8, "AIF") &&
             (b[11] == 'F' || b[11] == 'C');
    case Test::mpeg_audio:
      // Accepts an ID3 tag, or a frame sync of eleven set bits: FF FB passes, FF D8 does not.
      return b.size() >= 2 &&
             (starts(b, "ID3") || (byte_at(b, 0) == 0xFF && byte_at(b, 1) >= 0xE0));
    case Test::adts:
      // The mask ignores the version bit and the checksum bit but needs the layer bits to be zero.
      // F1 and F9 both give F0 and pass; the MP3 byte FB gives F2 and fails.
      return b.size() >= 2 && byte_at(b, 0) == 0xFF && (byte_at(b, 1) & 0xF6) == 0xF0;
    case Test::ogg:
      return starts(b, "OggS");
    case Test::opus:
      // The word is searched for, not expected at a fixed place, because the Ogg page header
      // before it varies in length.
      return b.size() >= 8 && starts(b, "OggS") && b.find("OpusHead") != std::string_view::npos;
    case Test::flac:
      return starts(b, "fLaC");
    case Test::mpeg_video:
      // An MPEG start code, followed by a pack header (BA) or a sequence header (B3).
      return b.size() >= 4 && byte_at(b, 0) == 0 && byte_at(b, 1) == 0 && byte_at(b, 2) == 1 &&
             (byte_at(b, 3) == 0xBA || byte_at(b, 3) == 0xB3);
    case Test::avi:
      return riff_kind(b);
    case Test::flv:
      return starts(b, "FLV");
    case Test::asf:
      // The bytes include zeros, so the length must come from sizeof.
      return starts(b, std::string_view(reinterpret_cast<const char*>(kAsf), sizeof kAsf));
    case Test::webm:
      return webm_signature(b);
    case Test::any:
      // Raw PCM, A-law and mu-law have no header to test, so one byte is enough.
      return !b.empty();
    case Test::brand_exact:
      return brand(b, row.brands, false);
    case Test::brand_prefix:
      return brand(b, row.brands, true);
  }
  return false;
}

// The lower-cased text after the last dot of the final component; empty when there is none.
std::string extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..")
    return {};
  const auto dot = name.find_last_of('.');
  // A leading dot alone names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0)
    return {};
  // "Clip.MP4" gives "mp4". A name ending in a dot gives an empty extension, which the caller
  // refuses.
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext))
    return {};
  return text::ascii_lower(ext);
}

}  // namespace

// The four leading bytes mark any EBML file, Matroska included, so the "webm" document type must
// also appear within the head.
bool webm_signature(std::string_view head) {
  if (head.size() < 4 || byte_at(head, 0) != 0x1A || byte_at(head, 1) != 0x45 ||
      byte_at(head, 2) != 0xDF || byte_at(head, 3) != 0xA3)
    return false;
  for (std::size_t i = 0; i + 4 <= head.size(); ++i) {
    if (text::ascii_iequals(head.substr(i, 4), "webm"))
      return true;
  }
  return false;
}

bool riff_kind(std::string_view head) {
  return head.size() >= 12 && starts(head, "RIFF") && at(head, 8, "AVI ");
}

// No value means the file is accepted; a string is the text of the refusal.
std::optional<std::string> validate_media_signature(std::string_view file_name,
                                                    std::string_view declared_type,
                                                    std::string_view head) {
  const std::string ext = extension_of(file_name);
  if (!ext.empty()) {
    for (const Row& row : rows()) {
      // The type must match exactly, including case. It also settles shared extensions: an "mp4"
      // file is tested against the audio/m4a brands or the video/mp4 brands, depending on what was
      // declared.
      if (row.mime != declared_type)
        continue;
      for (std::string_view candidate : row.extensions) {
        if (!candidate.empty() && candidate == ext)
          return passes(row, head) ? std::nullopt : std::optional(std::string(kMismatchText));
      }
    }
  }
  // Reached when there is no usable extension, the type is unknown, or the extension does not
  // belong to the type.
  return std::string(kMismatchText);
}

}  // namespace caldermoss::artifact_analysis::media_signature

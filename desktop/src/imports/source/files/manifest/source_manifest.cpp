/*
 * Decides which import paths are acceptable and computes the digests that identify files and their
 * list. A path passes the portability rules first and is then folded, prefix by prefix, into keys
 * that expose clashes within one tree. The manifest digest hashes a fixed JSON text, so its bytes
 * must not vary, while the blob hash takes a header at construction, then content in pieces, and
 * reports any failure on the way only when it is finished.
 */
#include "imports/source/files/manifest/source_manifest.hpp"

#include <openssl/evp.h>

#include <array>
#include <set>
#include <variant>

#include "digest/digest.hpp"
#include "safe_text/safe_text.hpp"
#include "text/text.hpp"
#include "unicode/unicode.hpp"

namespace caldermoss::imports::source_manifest {
namespace {

using Kind = SourceFault::Kind;

std::unexpected<SourceFault> unsafe() {
  return std::unexpected(SourceFault(Kind::UnsafePath));
}

// Names Windows keeps for devices, whatever extension follows them.
bool reserved_device(std::string_view stem) {
  // The stem must already be in lower case. Only the digits 1 to 9 count, so com1 is reserved
  // while com0 and com10 are not.
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
    return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool portable_component(std::string_view part) {
  if (part.empty() || part == "." || part == "..")
    return false;
  // Windows drops trailing spaces and dots, so "a." and "a" would end up as one file there.
  if (part.back() == ' ' || part.back() == '.')
    return false;
  const std::string lower = unicode::full_lower(part);
  if (lower == ".git")
    return false;
  // The stem ends at the first dot, not the last: NUL.tar.gz is tested as nul and refused.
  return !reserved_device(std::string_view(lower).substr(0, lower.find('.')));
}

// Calls f with each component and the offset where it ends in the path: a/b.c gives (a, 1) and
// (b.c, 5). An end equal to the path's size marks the last component. Empty components are passed
// on too, so a//b reaches portable_component with an empty part and is refused.
template <class F>
void for_each_component(std::string_view path, F&& f) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = path.find('/', begin);
    if (slash == std::string_view::npos) {
      f(path.substr(begin), path.size());
      return;
    }
    f(path.substr(begin, slash - begin), slash);
    begin = slash + 1;
  }
}

template <class Range>
std::expected<void, SourceFault> unique_over(const Range& paths) {
  // One set sees the whole range, so a clash is found whichever of the two paths comes first.
  UniquePaths seen;
  for (const auto& p : paths) {
    if (auto added = seen.add(p); !added)
      return added;
  }
  return {};
}

}  // namespace

std::expected<std::string, SourceFault> portable_path(std::string_view text) {
  if (safe_text::contains_secret_token(text))
    return unsafe();
  if (text.empty() || text.size() > kPathMaxBytes)
    return unsafe();
  if (text.front() == '/')
    return unsafe();
  if (text::contains_control(text))
    return unsafe();
  // With the backslash and the drive colon refused, "/" is the only separator left on any
  // platform.
  if (text.find_first_of("\\<>:\"|?*") != std::string_view::npos)
    return unsafe();
  bool ok = true;
  // The walk cannot stop early, so ok stays false once a component has failed.
  for_each_component(
      text, [&](std::string_view part, std::size_t) { ok = ok && portable_component(part); });
  if (!ok)
    return unsafe();
  return std::string(text);
}

std::string collision_key(std::string_view text) {
  // Lower-casing can leave text that is no longer in normal form, hence the second pass. Without
  // it, two spellings of one name could keep different keys.
  return unicode::nfc(unicode::full_lower(unicode::nfc(text)));
}

std::expected<void, SourceFault> UniquePaths::add(std::string_view path) {
  if (auto checked = portable_path(path); !checked)
    return std::unexpected(checked.error());
  bool ok = true;
  // Every prefix is registered, not just the full path. After src/a.c, src/b.c is accepted because
  // src is met again as the same directory; Src/c.c fails on the spelling, src fails as a file
  // where a directory is, and a second src/a.c fails as a repeated file.
  for_each_component(path, [&](std::string_view, std::size_t end) {
    if (!ok)
      return;
    const std::string_view prefix = path.substr(0, end);
    const bool directory = end != path.size();
    // try_emplace leaves an existing entry as it is, so later paths are compared with the first
    // spelling.
    auto [at, inserted] =
        keys_.try_emplace(collision_key(prefix), Seen{std::string(prefix), directory});
    if (inserted)
      return;
    // Only the same directory, spelt the same way, may be met again.
    ok = directory && at->second.directory && at->second.written == prefix;
  });
  if (!ok)
    return unsafe();
  return {};
}

std::expected<void, SourceFault> assert_unique_paths(std::span<const std::string> paths) {
  return unique_over(paths);
}

std::expected<void, SourceFault> assert_unique_paths(std::span<const std::string_view> paths) {
  return unique_over(paths);
}

std::expected<void, SourceFault> unique_entry_refs(std::span<const std::string> refs) {
  // The views point into refs, which outlives the set.
  std::set<std::string_view> seen;
  for (const auto& ref : refs) {
    if (!safe_text::uuid(ref) || !seen.insert(ref).second)
      return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  }
  return {};
}

bool append_digest_string(std::string& out, std::string_view text) {
  // Checked before anything is written, so out is unchanged when the result is false.
  if (!text::is_valid_utf8(text))
    return false;
  constexpr std::string_view kHex = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return true;
}

std::expected<std::string, SourceFault> metadata_digest(
    const std::map<std::string, ManifestFile>& manifest) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  bool first = true;
  // The map's order is the byte order of the paths. A single file a of 3 bytes, not executable,
  // with blob id ab gives [["a",3,false,"ab"]], and an empty manifest gives []. Any change to this
  // text, even a space, changes the digest.
  for (const auto& [path, file] : manifest) {
    if (!first)
      out.push_back(',');
    first = false;
    out.push_back('[');
    if (!append_digest_string(out, path))
      return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
    out += ',';
    out += std::to_string(file.bytes);
    out += file.executable ? ",true," : ",false,";
    if (!append_digest_string(out, file.blob_id))
      return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
    out.push_back(']');
  }
  out.push_back(']');
  auto hex = digest::sha256_hex(out);
  if (!hex)
    return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  return *hex;
}

struct BlobHash::State {
  struct Sha1 {
    EVP_MD_CTX* context = nullptr;
    bool failed = false;
    Sha1() = default;
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    ~Sha1() { EVP_MD_CTX_free(context); }
  };
  // The first alternative is the default, so a new State is ready for SHA-256 and the constructor
  // replaces it only for SHA-1.
  std::variant<digest::Sha256, Sha1> hash;
};

BlobHash::BlobHash(bool sha256, std::uint64_t size) : state_(std::make_unique<State>()) {
  if (!sha256) {
    auto& sha1 = state_->hash.emplace<State::Sha1>();
    sha1.context = EVP_MD_CTX_new();
    sha1.failed =
        sha1.context == nullptr || EVP_DigestInit_ex(sha1.context, EVP_sha1(), nullptr) != 1;
  }
  // Git hashes the word blob, the size in decimal and a zero byte before the content. The caller
  // must therefore stream exactly size bytes, or the result is not the blob's id.
  std::string header = "blob " + std::to_string(size);
  header.push_back('\0');
  update(header);
}

// Defined here because destroying or moving the pointer needs State to be a complete type.
BlobHash::~BlobHash() = default;
BlobHash::BlobHash(BlobHash&&) noexcept = default;
BlobHash& BlobHash::operator=(BlobHash&&) noexcept = default;

void BlobHash::update(std::string_view bytes) {
  if (auto* sha256 = std::get_if<digest::Sha256>(&state_->hash)) {
    sha256->update(bytes);
    return;
  }
  auto& sha1 = std::get<State::Sha1>(state_->hash);
  // A failure sticks: later pieces are skipped and finish reports it.
  if (!sha1.failed && !bytes.empty())
    sha1.failed = EVP_DigestUpdate(sha1.context, bytes.data(), bytes.size()) != 1;
}

std::expected<std::string, SourceFault> BlobHash::finish() && {
  // Taking the state leaves the object empty, so update must not be called on it afterwards.
  const std::unique_ptr<State> state = std::move(state_);
  if (auto* sha256 = std::get_if<digest::Sha256>(&state->hash)) {
    auto done = sha256->finish();
    if (!done)
      return std::unexpected(SourceFault(Kind::DependencyUnavailable));
    return digest::hex(*done);
  }
  auto& sha1 = std::get<State::Sha1>(state->hash);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (sha1.failed || EVP_DigestFinal_ex(sha1.context, out.data(), &length) != 1 || length != 20)
    return std::unexpected(SourceFault(Kind::DependencyUnavailable));
  return digest::hex(std::span<const unsigned char>(out.data(), length));
}

}  // namespace caldermoss::imports::source_manifest

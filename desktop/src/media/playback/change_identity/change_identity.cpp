/*
 * Decides whether a change identity is well formed: its ids and revision must be short ASCII words
 * and its path a plain relative one. The checks look at text alone and never touch the file
 * system.
 */
#include "media/playback/change_identity/change_identity.hpp"

namespace caldermoss::media_playback {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The limit is in bytes, and any non-ASCII byte fails. Ids may contain underscores, a revision may
// not.
bool word(std::string_view text, std::size_t max, bool underscore) {
  if (text.empty() || text.size() > max)
    return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-' && !(underscore && c == '_'))
      return false;
  }
  return true;
}

// U+0080 to U+009F arrive as C2 80 .. C2 9F.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f)
      return true;
    // The lead byte matters: 0x89 after C3 is part of an ordinary letter, but after C2 it is a
    // control.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f)
        return true;
    }
  }
  return false;
}

}  // namespace

bool ChangeIdentity::valid() const {
  return word(worktree_id, 200, true) && word(run_id, 200, true) && valid_relative_path(path) &&
         word(revision, 64, false);
}

bool valid_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/' ||
      path.find('\\') != std::string_view::npos || has_control(path))
    return false;
  // Rejects drive prefixes such as "C:" or "C:/x".
  if (path.size() > 1 && path[1] == ':')
    return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto segment =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // An empty segment comes from a doubled or trailing slash: "a/" leaves nothing after the slash
    // and fails.
    if (segment.empty() || segment == "." || segment == "..")
      return false;
    if (slash == std::string_view::npos)
      return true;
    start = slash + 1;
  }
}

}  // namespace caldermoss::media_playback

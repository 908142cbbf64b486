#pragma once

// The one test of text read from a repository's metadata (a branch name, a remote owner, a commit
// subject) before it is kept or shown: nothing in it may look like a credential.

#include <string_view>

namespace caldermoss::imports::source_metadata {

// False for any credential-looking token (the pattern safe_text refuses) and for text that is
// not UTF-8.
bool safe(std::string_view text);

}  // namespace caldermoss::imports::source_metadata

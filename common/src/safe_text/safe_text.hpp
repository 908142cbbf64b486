#pragma once

// Text and identifier checks for anything stored in a record, sent to the agent service or shown.

#include <cstddef>
#include <string_view>

namespace caldermoss::safe_text {

// True when `text` may be stored in a record, sent to the agent service or shown: not
// blank, at most `max` code points (untrimmed), no C0/DEL/C1 control characters, nothing that looks
// like a credential and nothing that looks like an absolute path. Invalid UTF-8 is never safe.
bool safe_text(std::string_view text, std::size_t max);

// True when `text` matches the credential-looking token pattern anywhere. Shared by the path and
// metadata checks that must refuse the same tokens as `safe_text`. Invalid UTF-8 counts as a match.
bool contains_secret_token(std::string_view text);

// True when `text` is an acceptable identifier: 8-4-4-4-12 hexadecimal digits of either case with
// version 1-8 and the RFC 4122 variant, or the nil or max identifier.
bool uuid(std::string_view text);

}  // namespace caldermoss::safe_text

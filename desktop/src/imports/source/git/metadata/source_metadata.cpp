/*
 * Text passes exactly when safe_text reports no secret token in it.
 */
#include "imports/source/git/metadata/source_metadata.hpp"

#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_metadata {

bool safe(std::string_view text) {
  return !safe_text::contains_secret_token(text);
}

}  // namespace caldermoss::imports::source_metadata

/*
 * Accepts a text only when the shared secret-token check finds nothing in it.
 */
#include "project_imports/source_metadata/source_metadata.hpp"

#include "project_imports/types/safe_text.hpp"

namespace caldermoss::project_imports::source_metadata {

bool safe(std::string_view text) {
  return !types::contains_secret_token(text);
}

}  // namespace caldermoss::project_imports::source_metadata

#include "project_imports/source_metadata/source_metadata.hpp"

#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::source_metadata {

bool safe(std::string_view text) {
  return !safe_text::contains_secret_token(text);
}

}  // namespace caldermoss::project_imports::source_metadata

#pragma once

// Replaces secret-looking pieces of a text with fixed markers, before the text is shown or
// logged: OpenAI keys, bearer tokens, assignments to api key / client secret / authorization
// names (also as JSON-quoted names), and the key shapes this application itself stores (Gemini,
// Together, Higgsfield and Expo). A text with nothing to hide comes back byte for byte.

#include <string>
#include <string_view>

namespace caldermoss::redaction {

std::string redact_secret_text(std::string_view text);

}  // namespace caldermoss::redaction

#pragma once

// The project-import workflow routes the native copy work posts to. Each answers from its own
// scripted list, step by step, and keeps its place in a state file beside the script, so a reply
// held back by one launch is the next one's to give.

#include <memory>
#include <string>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

// `script` (DEV_SIDECAR_IMPORTS) is a JSON object from route name ("copy-claim", "get", ...) to a
// list of steps: {"reply": envelope} or {"raw": text}, with optional "status", "drop": true (the
// connection closes unanswered: a lost reply), "delayMs", "echo": [request members copied into
// the reply's result: a name to the member of that name, {"member": name, "at": JSON pointer}
// to that place] and "emit": [event lines written to stdout once the step is taken, such as a
// copy event sent again]. A route whose list is used up, or that has none, gives its built-in
// answer. A "copy-git" step may carry "fetch": {"from": a repository path, "ref": a branch}: the
// destination the request names receives that branch's history (no checkout) before the reply
// is sent.
std::unique_ptr<RouteFamily> import_routes(std::string script);

}  // namespace caldermoss::dev_sidecar

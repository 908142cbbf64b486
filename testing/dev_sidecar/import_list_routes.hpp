#pragma once

// The import routes of the import list: a request starts an import (the same operation twice is
// one import), the list shows every import started in this launch, and no import has a
// conversation behind it.

#include <memory>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> import_list_routes();

}  // namespace caldermoss::dev_sidecar

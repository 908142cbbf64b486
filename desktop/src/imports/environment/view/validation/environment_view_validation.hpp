#pragma once

// Whether the parts of an environment view agree with each other: the nested records belong to
// the view's import, source, proposal and baseline, the receipt answers the request and accounts
// for its keys, and the state and the capability flags fit what the view holds. The view's
// valid() ends with bound().

#include "imports/environment/view/environment_view.hpp"

namespace caldermoss::imports::environment_view_validation {

using environment_view::EnvironmentReceipt;
using environment_view::EnvironmentRequest;
using environment_view::EnvironmentView;

bool bound(const EnvironmentView& view);
// The receipt's key lists cover the requested keys exactly, deferred optional ones aside. Only
// the view's configuration is read.
bool confirms_receipt_keys(const EnvironmentReceipt& receipt, const EnvironmentRequest& request,
                           const EnvironmentView& view);

}  // namespace caldermoss::imports::environment_view_validation

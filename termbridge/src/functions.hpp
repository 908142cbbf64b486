#pragma once

// The script functions the module exports.

#include <node_api.h>

namespace caldermoss::termbridge {

napi_value js_fork(napi_env env, napi_callback_info info);
napi_value js_open(napi_env env, napi_callback_info info);
napi_value js_resize(napi_env env, napi_callback_info info);
napi_value js_process(napi_env env, napi_callback_info info);
napi_value js_stats(napi_env env, napi_callback_info info);

}  // namespace caldermoss::termbridge

// Module entry: the runtime calls it once when it loads the addon.

#include <node_api.h>

#include "functions.hpp"

namespace {

struct Export {
  const char* name;
  napi_callback entry;
};

constexpr Export kExports[] = {
    {"fork", caldermoss::termbridge::js_fork},     {"open", caldermoss::termbridge::js_open},
    {"resize", caldermoss::termbridge::js_resize}, {"process", caldermoss::termbridge::js_process},
    {"stats", caldermoss::termbridge::js_stats},
};

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  for (const Export& item : kExports) {
    napi_value function = nullptr;
    // A name that cannot be registered is left out; the others still load.
    if (napi_create_function(env, item.name, NAPI_AUTO_LENGTH, item.entry, nullptr, &function) ==
        napi_ok) {
      napi_set_named_property(env, exports, item.name, function);
    }
  }
  return exports;
}

/*
 * Gives the four environment view records their JSON read and write, each macro use pairing a type
 * with its description from environment_forms.
 */
#include "project_imports/environment_view/environment_view.hpp"

#include "project_imports/environment_view/forms.hpp"

namespace caldermoss::project_imports::types {

namespace ev = environment_view;
namespace forms = environment_forms;
using json::ReadError;
using json::Value;

// Has the same shape as the macro in environment_types.cpp but is bound to the environment_view
// types. Each of the two is undefined after its last use, so the shared name cannot clash.
#define CALDERMOSS_DESCRIBED(Type, Description)                                          \
  std::expected<ev::Type, ReadError> JsonRecord<ev::Type>::read(const Value& v,          \
                                                                std::string_view path) { \
    return forms::read_at<forms::Description>(v, path);                                  \
  }                                                                                      \
  void JsonRecord<ev::Type>::write(const ev::Type& r, Value& out) {                      \
    json::record::write(forms::Description, r, out);                                     \
  }

CALDERMOSS_DESCRIBED(EnvironmentReceipt, kReceipt)
CALDERMOSS_DESCRIBED(EnvironmentRequest, kRequest)
CALDERMOSS_DESCRIBED(EnvironmentWorkflowUpdate, kWorkflowUpdate)
CALDERMOSS_DESCRIBED(EnvironmentView, kView)

#undef CALDERMOSS_DESCRIBED

}  // namespace caldermoss::project_imports::types

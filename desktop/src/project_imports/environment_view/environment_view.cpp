#include "project_imports/environment_view/environment_view.hpp"

#include "project_imports/environment_view/forms.hpp"

namespace caldermoss::project_imports::types {

namespace ev = environment_view;
namespace forms = environment_forms;

CALDERMOSS_ENVIRONMENT_JSON_FORM(ev::EnvironmentReceipt, forms::kReceipt)
CALDERMOSS_ENVIRONMENT_JSON_FORM(ev::EnvironmentRequest, forms::kRequest)
CALDERMOSS_ENVIRONMENT_JSON_FORM(ev::EnvironmentWorkflowUpdate, forms::kWorkflowUpdate)
CALDERMOSS_ENVIRONMENT_JSON_FORM(ev::EnvironmentView, forms::kView)

}  // namespace caldermoss::project_imports::types

#include "project_imports/environment_view/environment_view.hpp"

#include "project_imports/environment_view/forms.hpp"

namespace caldermoss::project_imports::environment_view {

namespace forms = environment_forms;

CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentReceiptForm, forms::kReceipt)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentRequestForm, forms::kRequest)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentWorkflowUpdateForm, forms::kWorkflowUpdate)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentViewForm, forms::kView)

}  // namespace caldermoss::project_imports::environment_view

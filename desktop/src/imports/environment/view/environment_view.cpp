/*
 * Ties each form declared in the header to the member description holding its JSON names, so code
 * that includes only the header never sees those descriptions.
 */
#include "imports/environment/view/environment_view.hpp"

#include "imports/environment/view/forms.hpp"

namespace caldermoss::imports::environment_view {

namespace forms = environment_forms;

CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentReceiptForm, forms::kReceipt)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentRequestForm, forms::kRequest)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentWorkflowUpdateForm, forms::kWorkflowUpdate)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentViewForm, forms::kView)

}  // namespace caldermoss::imports::environment_view

#pragma once

// What corvane task run and corvane plan run add when the service refuses a
// submission's parameters.

#include <ostream>

#include "quorvant_client/action.hpp"
#include "quorvant_client/client.hpp"
#include "quorvant_client/color.hpp"

namespace DeployerClient::Parameters {

// Whether the error document is the service's validation error.
bool isValidationError(const brakel::json_container::JsonContainer& error);

// When the submission failed with a validation error and the parameters came
// as name=value words, a hint to pass them with --params and the parameters as
// received, formatted as JSON; otherwise nothing.
void writeValidationHint(std::ostream& out, const Color& color, const Action& action,
                         const client_error& error);

}  // namespace DeployerClient::Parameters

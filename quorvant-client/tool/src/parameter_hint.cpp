/*
 * Shows users the parameters as the service received them when a refusal may come from wrong
 * types. The error document's kind selects the validation case, and params_from_flag rules out
 * submissions that already used the flag the hint recommends.
 */
#include "quorvant_tool/parameter_hint.hpp"

#include <string>

namespace DeployerClient::Parameters {
namespace {

using brakel::json_container::DataType;
using brakel::json_container::JsonContainer;

const char* const kValidationErrorKind = "corvaneworks.validators/validation-error";

}  // namespace

bool isValidationError(const JsonContainer& error) {
  // The order protects the typed read: a document that is not an object, or whose kind is absent
  // or not a string, gives false before get is reached.
  return error.type() == DataType::Object && error.includes("kind") &&
         error.type("kind") == DataType::String &&
         error.get<std::string>("kind") == kValidationErrorKind;
}

void writeValidationHint(std::ostream& out, const Color& color, const Action& action,
                         const client_error& error) {
  if (action.params_from_flag || !isValidationError(error.to_json())) {
    return;
  }
  out << color.yellow(
             "If the error includes invalid parameter types, you may need to pass your "
             "parameters as JSON using the --params flag. Here are the parameters we "
             "received formatted as JSON:")
      << '\n'
      << color.yellow(action.params.toString()) << std::endl;
}

}  // namespace DeployerClient::Parameters

/*
 * Runs the code tool with KXCLI_DEPLOYRA_HOST replacing the layout's default host.
 */
#include <string>
#include <vector>

#include "kxcli/code_tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kxcli::code::Layout layout;
  layout.deployra_host = KXCLI_DEPLOYRA_HOST;
  return kxcli::code::Execute(args, KXCLI_VERSION, layout);
}

/*
 * Passes the words after the program name on; the tool's result becomes the exit status.
 */
#include <string>
#include <vector>

#include "kxcli/access_tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kxcli::access::Execute(args, KXCLI_VERSION);
}

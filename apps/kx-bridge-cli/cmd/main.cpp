#include <string>
#include <vector>

#include "bridgecli/cmd/cmd.hpp"
#include "core/signal_context.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the watcher of a flow sees them.
  common::BlockTerminationSignals();
  return bridgecli::cmd::Execute(std::vector<std::string>(argv + 1, argv + argc));
}

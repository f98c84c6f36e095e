/*
 * Prepares the process, then either prints the stored message and returns 0 or runs Plan::main.
 */
#include <iostream>

#include "quorvant_plan/plan.hpp"
#include "quorvant_tool/startup.hpp"

int main(int argc, char** argv) {
  DeployerClient::Startup::prepareProcess();
  if (DeployerClient::Plan::isHiddenTrigger(argc, argv)) {
    DeployerClient::Plan::writeStoredMessage(std::cout);
    return 0;
  }
  return DeployerClient::Plan::main(argc, argv);
}

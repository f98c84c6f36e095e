/*
 * Prepares the process, then returns the task tool's exit status.
 */
#include "quorvant_task/task.hpp"
#include "quorvant_tool/startup.hpp"

int main(int argc, char** argv) {
  DeployerClient::Startup::prepareProcess();
  return DeployerClient::Task::main(argc, argv);
}

#include "quorvant_startup/startup.hpp"
#include "quorvant_task/task.hpp"

int main(int argc, char** argv) {
  DeployerClient::Startup::prepareProcess();
  return DeployerClient::Task::main(argc, argv);
}

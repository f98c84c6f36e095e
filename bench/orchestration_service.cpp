// The fake orchestration service as a program, for timing the task tool
// against a local service: every task job runs for <running-reads> reads of
// its job document, then finishes. Writes the CA to trust to <ca-file>, prints
// the service URL, then serves until SIGINT or SIGTERM.
//   orchestration_service <ca-file> <running-reads> [jobs]
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "testsupport/fake_orchestration.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <ca-file> <running-reads> [jobs]\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const int running_reads = std::atoi(argv[2]);
  const int jobs = argc > 3 ? std::atoi(argv[3]) : 100;

  testsupport::FakeOrchestration service;
  service.SetToken("");
  for (int i = 0; i < jobs; ++i) {
    testsupport::JobScript job;
    job.steps.assign(static_cast<std::size_t>(running_reads), {"running", {}, std::nullopt});
    job.steps.push_back({"finished", {}, std::nullopt});
    job.nodes = {testsupport::NodeDocument("web1", "finished")};
    service.QueueJob(job);
  }
  std::ofstream(argv[1]) << service.CaPem();
  std::cout << service.ServiceUrl() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

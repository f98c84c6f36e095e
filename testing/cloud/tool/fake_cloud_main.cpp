// fake-cloud: the fake cloud as a program, for the demo and manual runs.
//
//   fake-cloud --dir DIR [--client-ca FILE] [--address HOST:PORT] [--kx-url URL]
//
// Writes DIR/cloud-ca.pem (the root bundle a bridge trusts), DIR/bundle.gz
// (an enrolment bundle for a host of this cloud, whose platform is at
// --kx-url) and, without --client-ca, DIR/client.crt and DIR/client.key (a
// certificate for localhost that the cloud accepts, issued by the CA of
// cloud-ca.pem). Prints "registration_url URL", "sse_url URL", "submission_url
// URL" and "ready", then reads commands, one per line, from standard input:
//
//   event TYPE ID DATA                      an event with raw data
//   command TYPE ID DESTINATION NOT_AFTER OPERATION [PAYLOAD_JSON]
//                                           a command with its envelope
//   heartbeat | end | drop                  comment line, end or drop the stream
//   quit                                    stop (also at the end of input)
//
// Every submission received is printed as "submission BODY" on one line.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "testsupport/fake_cloud.hpp"
#include "testsupport/gzip.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tool_output.hpp"

namespace {

int Usage() {
  std::cerr << "usage: fake-cloud --dir DIR [--client-ca FILE] [--address HOST:PORT]"
               " [--kx-url URL]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  testsupport::FakeCloudOptions options;
  testsupport::EnrolmentOptions enrolment;
  const bool parsed = testsupport::ParseFlags(argc, argv,
                                              {{"--dir", testsupport::Store(dir)},
                                               {"--client-ca",
                                                [&options](const std::string& path) {
                                                  options.client_ca_pem =
                                                      testsupport::ReadFile(path);
                                                  return true;
                                                }},
                                               {"--address", testsupport::Store(options.address)},
                                               {"--kx-url", testsupport::Store(enrolment.kx_url)}});
  if (!parsed || dir.empty()) return Usage();
  try {
    std::filesystem::create_directories(dir);
    testsupport::FakeCloud cloud(options);
    testsupport::WriteFile(dir / "cloud-ca.pem", cloud.CaPem());
    testsupport::WriteFile(dir / "bundle.gz",
                           testsupport::Gzip(cloud.EnrolmentBundle(enrolment).dump()), 0600);
    if (options.client_ca_pem.empty()) {
      // A year, as an operator's certificate would be; the services warn
      // about one that ends within 30 days.
      testsupport::CertOptions cert;
      cert.common_name = "bridge";
      cert.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
      const auto leaf = cloud.ClientLeaf(cert);
      testsupport::WriteFile(dir / "client.crt", leaf.cert_pem);
      testsupport::WriteFile(dir / "client.key", leaf.key_pem, 0600);
    }
    testsupport::PrintLine("registration_url " + cloud.RegistrationUrl());
    testsupport::PrintLine("sse_url " + cloud.SseUrl());
    testsupport::PrintLine("submission_url " + cloud.SubmissionUrl());
    testsupport::PrintLine("ready");

    testsupport::ItemPrinter reporter(
        "submission",
        [&cloud](std::size_t n, std::chrono::milliseconds t) {
          return cloud.WaitForSubmissions(n, t);
        },
        [&cloud] {
          std::vector<std::string> bodies;
          for (const auto& s : cloud.Submissions()) bodies.push_back(s.body);
          return bodies;
        });
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string verb;
      in >> verb;
      bool ok = true;
      if (verb == "event") {
        std::string type, id, data;
        in >> type >> id >> data;
        ok = cloud.SendEvent(type, id, data);
      } else if (verb == "command") {
        std::string type, id, destination, notAfter, operation, payload;
        in >> type >> id >> destination >> notAfter >> operation;
        std::getline(in, payload);
        std::optional<nlohmann::ordered_json> p;
        if (payload.find_first_not_of(' ') != std::string::npos) {
          p = nlohmann::ordered_json::parse(payload);
        }
        ok =
            cloud.SendCommand(type, id, testsupport::Envelope(destination, notAfter, operation, p));
      } else if (verb == "heartbeat") {
        ok = cloud.Heartbeat();
      } else if (verb == "end") {
        cloud.EndStream();
      } else if (verb == "drop") {
        cloud.AbortStream();
      } else if (verb == "quit") {
        break;
      } else if (!verb.empty()) {
        testsupport::PrintLine("error unknown command " + verb);
      }
      if (!ok) testsupport::PrintLine("error no open stream");
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

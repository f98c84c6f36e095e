// fake-platform: the fake inventory database and platform status service as
// a program, for the demo and manual runs.
//
//   fake-platform --dir DIR [--host HOST] [--nodes N] [--status-port PORT]
//                 [--version VERSION] [--token TOKEN]
//
// Writes DIR/corvane-ca.pem (what the adapter's corvane_ca names), serves
// the database with N generated nodes (300 by default) on a free port of HOST
// (127.0.0.1 by default) and the platform server's status API on
// HOST:status-port (8140 by default), prints "corvanedb_url URL",
// "platform_status_url URL" and "ready", then prints "query TEXT" for every
// query the database receives until standard input ends or reads "quit".

#include <charconv>
#include <filesystem>
#include <iostream>
#include <string>

#include "testsupport/fake_corvanedb.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/tool_output.hpp"

namespace {

int Usage() {
  std::cerr << "usage: fake-platform --dir DIR [--host HOST] [--nodes N] [--status-port PORT]"
               " [--version VERSION] [--token TOKEN]\n";
  return 2;
}

template <class T>
bool Number(const std::string& text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  std::string host = "127.0.0.1";
  std::size_t nodes = 300;
  std::uint16_t status_port = testsupport::FakePlatformStatus::kDefaultPort;
  std::string version;
  std::string token;
  const bool parsed = testsupport::ParseFlags(
      argc, argv,
      {{"--dir", testsupport::Store(dir)},
       {"--host", testsupport::Store(host)},
       {"--nodes", [&nodes](const std::string& v) { return Number(v, nodes); }},
       {"--status-port", [&status_port](const std::string& v) { return Number(v, status_port); }},
       {"--version", testsupport::Store(version)},
       {"--token", testsupport::Store(token)}});
  if (!parsed || dir.empty()) return Usage();
  try {
    std::filesystem::create_directories(dir);
    testsupport::PlatformPki pki(host);
    testsupport::WriteFile(dir / "corvane-ca.pem", pki.CaPem());
    testsupport::FakeCorvaneDB db({.pki = &pki});
    db.SetNodes(testsupport::GenerateInventory(nodes));
    db.RequireToken(token);
    testsupport::FakePlatformStatus platform({.pki = &pki, .port = status_port});
    if (!version.empty()) platform.SetVersion(version);
    testsupport::PrintLine("corvanedb_url " + db.BaseUrl());
    testsupport::PrintLine("platform_status_url " + platform.BaseUrl());
    testsupport::PrintLine("ready");

    testsupport::ItemPrinter reporter(
        "query",
        [&db](std::size_t n, std::chrono::milliseconds t) { return db.WaitForQueries(n, t); },
        [&db] {
          std::vector<std::string> texts;
          for (const auto& q : db.Queries()) texts.push_back(q.text);
          return texts;
        });
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-platform: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

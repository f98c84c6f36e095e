#include "testsupport/log_archive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "testsupport/pki.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

TEST(LogArchiveTest, PrivateKeyLinesTakeOnlyKeyBodies) {
  const std::string body1(64, 'A');
  const std::string body2 = "BBBBBBBBBBBBBBBBBBBB==";
  const std::string text =
      "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'C') + "\n-----END CERTIFICATE-----\n" +
      "-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: "
      "AES-256-CBC,00\r\n\r\n" +
      body1 + "\r\n" + body2 + "\r\n-----END RSA PRIVATE KEY-----\n" +
      "-----BEGIN PRIVATE KEY-----\nshort\n" + body2 + "\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(PrivateKeyLines(text), (std::vector<std::string>{body1, body2, body2}));
  EXPECT_TRUE(PrivateKeyLines("-----BEGIN PRIVATE KEY-----").empty());
}

// Everything below one archive directory, as relative paths, and the secrets noted there.
struct Archive {
  std::set<std::string> files;
  std::set<std::string> secrets;
};

Archive Contents(const fs::path& root) {
  Archive out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const auto relative = fs::relative(e.path(), root);
    if (*relative.begin() == "secrets") {
      std::istringstream lines(ReadFile(e.path()));
      for (std::string line; std::getline(lines, line);) out.secrets.insert(line);
    } else if (*relative.begin() == "logs") {
      // logs/<test>.<pid>.<n>/...: the path below the tag.
      auto it = std::next(relative.begin(), 2);
      fs::path below = "logs";
      for (; it != relative.end(); ++it) below /= *it;
      out.files.insert(below.string());
    } else {
      // output/<test>.<pid>.<n>.<program>.stderr
      const std::string name = relative.filename().string();
      out.files.insert("output/" + name.substr(name.rfind('.', name.size() - 8) + 1));
    }
  }
  return out;
}

TEST(LogArchiveTest, KeepsLogsAndOutputAndNotesTheSecretsOfFixturesAndFiles) {
  TempDir archive("log-archive-test");
  const char* outer = std::getenv(kLogArchiveVariable);
  const std::string saved = outer != nullptr ? outer : "";
  ::setenv(kLogArchiveVariable, archive.Path().c_str(), 1);

  const Leaf leaf = CertificateAuthority::Create().Issue();
  {
    TempDir dir;
    dir.Write("log/svc.log", "kept\n");
    dir.Write("log/svc-access.log.1", "kept too\n");
    dir.Write("config.yaml", "not a log\n");
    dir.Write("home/.corvaneworks/token", "  written-token\n");
    // Files a program wrote are read when the directory goes.
    fs::create_directories(dir / "etc");
    std::ofstream(dir / "etc/registration-token") << "left-behind-token\n";
    std::ofstream(dir / "etc/key.pem") << leaf.key_pem;
    std::ofstream(dir / "etc/short-token") << "tok\n";
  }
  DeclareSecret("declared-password");
  DeclareSecret("short");
  ArchiveOutput("/usr/bin/tool", "debug dump\n");
  ArchiveOutput("/usr/bin/quiet", "");

  if (outer != nullptr) {
    ::setenv(kLogArchiveVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(kLogArchiveVariable);
  }
  const Archive got = Contents(archive.Path());
  EXPECT_EQ(got.files, (std::set<std::string>{"logs/log/svc.log", "logs/log/svc-access.log.1",
                                              "output/tool.stderr"}));
  std::set<std::string> want = {"written-token", "left-behind-token", "declared-password"};
  for (const auto& line : PrivateKeyLines(leaf.key_pem)) want.insert(line);
  EXPECT_FALSE(PrivateKeyLines(leaf.key_pem).empty());
  EXPECT_EQ(got.secrets, want);
}

}  // namespace
}  // namespace testsupport

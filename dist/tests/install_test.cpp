// `cmake --install` of the build tree into a staging directory (DESTDIR): the
// programs, the services' units, users and directories land where a bridge
// host expects them, and the units name the installed programs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Installs the build tree with the prefix into a fresh staging directory.
testsupport::ProcessResult Install(const testsupport::TempDir& stage, const std::string& prefix) {
  testsupport::ProcessOptions o;
  o.argv = {CORVANE_CMAKE, "--install", CORVANE_BUILD_DIR, "--prefix", prefix};
  o.env = testsupport::BaseEnvironment(stage.Path());
  o.env["DESTDIR"] = stage.Path().string();
  o.timeout = std::chrono::seconds(120);
  return testsupport::RunProcess(std::move(o));
}

// The keys of one section of a unit file; a key given twice keeps every value.
std::multimap<std::string, std::string> Section(const std::string& unit, const std::string& name) {
  std::multimap<std::string, std::string> out;
  std::string current;
  for (const auto& line : Split(unit, '\n')) {
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      current = line.substr(1, line.find(']') - 1);
      continue;
    }
    if (current != name) continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::string One(const std::multimap<std::string, std::string>& keys, const std::string& key) {
  EXPECT_EQ(keys.count(key), 1u) << key;
  const auto it = keys.find(key);
  return it == keys.end() ? "" : it->second;
}

std::set<std::string> Words(const std::string& text) {
  const auto words = Split(text, ' ');
  return {words.begin(), words.end()};
}

// Lines of a sysusers.d or tmpfiles.d file without comments, split into fields.
std::vector<std::vector<std::string>> Entries(const fs::path& file) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : Split(testsupport::ReadFile(file), '\n')) {
    if (line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; in >> std::quoted(f);) fields.push_back(f);
    out.push_back(fields);
  }
  return out;
}

struct Program {
  std::string name;
  std::string dir;  // relative to the prefix
};

const std::vector<Program> kPrograms = {
    {"hv-bridge", "sbin"},     {"kx-adapter", "sbin"},  {"kx-bridge-cli", "sbin"},
    {"corvane-access", "bin"}, {"corvane-code", "bin"}, {"corvane-task", "bin"},
    {"corvane-plan", "bin"},
};

class InstallTest : public ::testing::TestWithParam<std::string> {};

TEST_P(InstallTest, PutsProgramsUnitsUsersAndDirectoriesUnderThePrefix) {
  const std::string prefix = GetParam();
  testsupport::TempDir stage("install");
  auto r = Install(stage, prefix);
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const fs::path root = stage.Path() / fs::path(prefix).relative_path();

  const auto built = Split(CORVANE_PROGRAMS, ',');
  std::string not_built;
  for (const auto& p : kPrograms) {
    const fs::path path = root / p.dir / p.name;
    if (std::find(built.begin(), built.end(), p.dir + "/" + p.name) == built.end()) {
      not_built += " " + p.name;
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << path;
  }
  EXPECT_TRUE(fs::is_directory(root / CORVANE_LOCALEDIR)) << "message catalogues";

  for (const std::string service : {"hv-bridge", "kx-adapter"}) {
    SCOPED_TRACE(service);
    const fs::path unit_file = root / CORVANE_UNIT_DIR / (service + ".service");
    const std::string unit = testsupport::ReadFile(unit_file);
    const auto s = Section(unit, "Service");
    // The unit names the program where the host will have it, not the staging path.
    EXPECT_EQ(One(s, "ExecStart"), prefix + "/" + CORVANE_SBINDIR + "/" + service);
    EXPECT_EQ(One(s, "User"), service);
    EXPECT_EQ(One(s, "Group"), service);
    EXPECT_EQ(One(s, "Type"), "simple");
    EXPECT_EQ(One(s, "Restart"), "on-failure");
    // Everything the service writes or removes stays writable under the
    // read-only system: its logs, its configuration and PKI files (header file
    // replacement, deregistration) and the parent of its data directory.
    EXPECT_EQ(One(s, "ProtectSystem"), "strict");
    EXPECT_EQ(Words(One(s, "ReadWritePaths")),
              (std::set<std::string>{"-/etc/halvern/" + service, "-/var/log/halvern/" + service,
                                     "-/opt/halvern/" + service}));
    EXPECT_EQ(s.count("AmbientCapabilities"), 0u) << "the services need no privilege";
    EXPECT_EQ(One(s, "CapabilityBoundingSet"), "");
    EXPECT_EQ(unit.find(stage.Path().string()), std::string::npos);
    EXPECT_EQ(One(Section(unit, "Install"), "WantedBy"), "multi-user.target");
  }

  std::map<std::string, std::string> users;  // name -> home
  for (const auto& e : Entries(root / CORVANE_SYSUSERS_DIR / "halvern.conf")) {
    ASSERT_GE(e.size(), 5u);
    EXPECT_EQ(e[0], "u");
    EXPECT_EQ(e[2], "-") << "a system id chosen on the host";
    users[e[1]] = e[4];
  }
  EXPECT_EQ(users, (std::map<std::string, std::string>{{"hv-bridge", "/opt/halvern/hv-bridge"},
                                                       {"kx-adapter", "/opt/halvern/kx-adapter"}}));

  std::map<std::string, std::string> dirs;  // path -> "mode owner group"
  for (const auto& e : Entries(root / CORVANE_TMPFILES_DIR / "halvern.conf")) {
    ASSERT_GE(e.size(), 5u);
    EXPECT_EQ(e[0], "d") << e[1];
    dirs[e[1]] = e[2] + " " + e[3] + " " + e[4];
  }
  const std::map<std::string, std::string> want = {
      {"/etc/halvern", "0755 root root"},
      {"/var/log/halvern", "0755 root root"},
      {"/var/log/halvern/hv-bridge", "0750 hv-bridge hv-bridge"},
      {"/var/log/halvern/kx-adapter", "0750 kx-adapter kx-adapter"},
      {"/opt/halvern", "0755 root root"},
      {"/opt/halvern/hv-bridge", "0750 hv-bridge hv-bridge"},
      {"/opt/halvern/hv-bridge/data", "0700 hv-bridge hv-bridge"},
      {"/opt/halvern/kx-adapter", "0750 kx-adapter kx-adapter"},
      {"/opt/halvern/kx-adapter/data", "0755 kx-adapter kx-adapter"},
  };
  EXPECT_EQ(dirs, want);
  if (!not_built.empty()) GTEST_SKIP() << "not built in this tree, so not installed:" << not_built;
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstallTest, ::testing::Values("/usr", "/opt/corvane"),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("Usr") : std::string("Opt");
                         });

}  // namespace

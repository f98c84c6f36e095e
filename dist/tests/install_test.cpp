// `cmake --install --strip` of the build tree into a staging directory
// (DESTDIR), as `make install` runs it: the programs, stripped, the services'
// units, users and directories land where a bridge host expects them, and the
// units name the installed programs and documentation. The component "debug"
// holds the programs' debug information under their build ids.

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
testsupport::ProcessResult Install(const testsupport::TempDir& stage, const std::string& prefix,
                                   const std::vector<std::string>& how = {"--strip"}) {
  testsupport::ProcessOptions o;
  o.argv = {CORVANE_CMAKE, "--install", CORVANE_BUILD_DIR, "--prefix", prefix};
  o.argv.insert(o.argv.end(), how.begin(), how.end());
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

// What an ELF file holds: its section names and its GNU build id (hex).
struct ElfFile {
  std::set<std::string> sections;
  std::string build_id;
};

ElfFile ReadElf(const fs::path& file) {
  const std::string bytes = testsupport::ReadFile(file);
  ElfFile out;
  Elf64_Ehdr eh{};
  if (bytes.size() < sizeof eh || bytes.compare(0, SELFMAG, ELFMAG) != 0) return out;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  const auto header = [&](std::size_t i) {
    Elf64_Shdr sh{};
    const std::size_t at = eh.e_shoff + i * sizeof sh;
    if (at + sizeof sh <= bytes.size()) std::memcpy(&sh, bytes.data() + at, sizeof sh);
    return sh;
  };
  const Elf64_Shdr names = header(eh.e_shstrndx);
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = header(i);
    const std::string name(bytes.c_str() + names.sh_offset + sh.sh_name);
    out.sections.insert(name);
    if (name != ".note.gnu.build-id" || sh.sh_size < sizeof(Elf64_Nhdr)) continue;
    Elf64_Nhdr note{};
    std::memcpy(&note, bytes.data() + sh.sh_offset, sizeof note);
    const std::size_t desc = sh.sh_offset + sizeof note + ((note.n_namesz + 3u) & ~3u);
    for (std::size_t b = 0; b < note.n_descsz; ++b) {
      static const char* hex = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(bytes[desc + b]);
      out.build_id += hex[byte >> 4];
      out.build_id += hex[byte & 15];
    }
  }
  return out;
}

// Every regular file below dir, relative to it.
std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// Where a file of an install directory lands in the stage: an absolute
// directory stays absolute whatever the prefix.
fs::path Placed(const fs::path& stage, const std::string& prefix, const fs::path& dir) {
  return stage / (dir.is_absolute() ? dir : fs::path(prefix) / dir).relative_path();
}

// Every regular file of a staging directory as the host will have it.
std::set<std::string> Paths(const fs::path& stage) {
  std::set<std::string> out;
  for (const auto& f : Files(stage)) out.insert("/" + f);
  return out;
}

// The lines of the list of installed files that the installs at the prefix keep.
std::set<std::string> Listed(const fs::path& stage, const std::string& prefix) {
  const auto lines = Split(
      testsupport::ReadFile(Placed(stage, prefix, CORVANE_MANIFEST_DIR) / "install_manifest.txt"),
      '\n');
  return {lines.begin(), lines.end()};
}

// `make uninstall` of the staged installs at the prefix.
testsupport::ProcessResult Uninstall(const testsupport::TempDir& stage, const std::string& prefix) {
  testsupport::ProcessOptions o;
  o.argv = {"make",
            "--no-print-directory",
            "-C",
            CORVANE_SOURCE_DIR,
            "uninstall",
            "DESTDIR=" + stage.Path().string(),
            "PREFIX=" + prefix};
  o.env = testsupport::BaseEnvironment(stage.Path());
  return testsupport::RunProcess(std::move(o));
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
    const ElfFile elf = ReadElf(path);
    EXPECT_TRUE(elf.sections.count(".text")) << path << " is no program";
    EXPECT_FALSE(elf.sections.count(".debug_info")) << path << " is not stripped";
    EXPECT_FALSE(elf.sections.count(".symtab")) << path << " is not stripped";
    EXPECT_FALSE(elf.build_id.empty()) << path << " lost its build id";
  }
  EXPECT_TRUE(fs::is_directory(root / CORVANE_LOCALEDIR)) << "message catalogues";
  const fs::path readme = root / CORVANE_DOCDIR / "README.md";
  EXPECT_TRUE(fs::is_regular_file(readme)) << readme;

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
    // Room for the server's 512 connections and what it opens besides.
    EXPECT_EQ(One(s, "LimitNOFILE"), "8192");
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
    // Without its configuration (before init, after deregistration) a start
    // is skipped, not failed.
    const auto u = Section(unit, "Unit");
    EXPECT_EQ(One(u, "ConditionPathExists"), "/etc/halvern/" + service + "/" + service + ".yaml");
    EXPECT_EQ(One(u, "Documentation"), "file:" + prefix + "/" + CORVANE_DOCDIR + "/README.md");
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

  struct stat rotation {};
  const fs::path rotation_file = Placed(stage.Path(), prefix, CORVANE_LOGROTATE_DIR) / "halvern";
  ASSERT_EQ(::stat(rotation_file.c_str(), &rotation), 0) << rotation_file;
  // logrotate skips an entry that others may write.
  EXPECT_EQ(rotation.st_mode & 0777, 0644u);

  // The installed list names every file the install put there, itself too,
  // and `make uninstall` removes them all with it.
  EXPECT_EQ(Listed(stage.Path(), prefix), Paths(stage.Path()));
  r = Uninstall(stage, prefix);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(Files(stage.Path()), std::set<std::string>{});
  if (!not_built.empty()) GTEST_SKIP() << "not built in this tree, so not installed:" << not_built;
}

TEST(InstallDebugTest, KeepsEachProgramsDebugInformationUnderItsBuildId) {
  testsupport::TempDir stage("install-debug");
  auto r = Install(stage, "/usr", {"--component", "debug"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  testsupport::TempDir programs("install-programs");
  r = Install(programs, "/usr");
  ASSERT_TRUE(r.Exited(0)) << r.Describe();

  const fs::path debug_dir = stage.Path() / "usr/lib/debug/.build-id";
  std::set<std::string> want;
  for (const auto& program : Split(CORVANE_PROGRAMS, ',')) {
    SCOPED_TRACE(program);
    const ElfFile installed = ReadElf(programs.Path() / "usr" / program);
    ASSERT_GT(installed.build_id.size(), 2u);
    const std::string name =
        installed.build_id.substr(0, 2) + "/" + installed.build_id.substr(2) + ".debug";
    want.insert("usr/lib/debug/.build-id/" + name);
    const ElfFile debug = ReadElf(debug_dir / name);
    EXPECT_EQ(debug.build_id, installed.build_id);
    EXPECT_TRUE(debug.sections.count(".debug_info"));
  }
  // Nothing but the debug files and their list: the component goes beside a
  // normal install.
  want.insert("usr/share/corvane/install_manifest.txt");
  EXPECT_EQ(Files(stage.Path()), want);
  EXPECT_EQ(Listed(stage.Path(), "/usr"), Paths(stage.Path()));

  // Beside one, the list names both installs' files.
  r = Install(programs, "/usr", {"--component", "debug"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  for (const auto& file : want) EXPECT_TRUE(fs::exists(programs.Path() / file)) << file;
  EXPECT_EQ(Listed(programs.Path(), "/usr"), Paths(programs.Path()));
  r = Uninstall(programs, "/usr");
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(Files(programs.Path()), std::set<std::string>{});
}

// The blocks of a logrotate file: each pattern with its directives.
std::map<std::string, std::set<std::string>> RotationBlocks(const std::string& text) {
  std::map<std::string, std::set<std::string>> out;
  std::string pattern;
  for (std::string line : Split(text, '\n')) {
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '{') {
      pattern = line.substr(0, line.find_last_not_of(" {") + 1);
      out[pattern];
    } else if (line == "}") {
      pattern.clear();
    } else if (!pattern.empty()) {
      out[pattern].insert(line);
    }
  }
  return out;
}

// The installed logrotate entry rotates each service's logs daily or past
// 100 MB, as its own user, keeping seven compressed generations; run by
// logrotate on logs of the test's own, a log that a service keeps open in
// append mode goes on from the start of the emptied file.
TEST(InstallRotationTest, RotatesTheServicesLogsByCopyAndTruncation) {
  testsupport::TempDir stage("install-rotation");
  auto r = Install(stage, "/usr", {});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::string entry =
      testsupport::ReadFile(Placed(stage.Path(), "/usr", CORVANE_LOGROTATE_DIR) / "halvern");
  std::map<std::string, std::set<std::string>> want;
  for (const std::string service : {"hv-bridge", "kx-adapter"}) {
    want["/var/log/halvern/" + service + "/*.log"] = {"su " + service + " " + service,
                                                      "daily",
                                                      "maxsize 100M",
                                                      "rotate 7",
                                                      "compress",
                                                      "delaycompress",
                                                      "missingok",
                                                      "notifempty",
                                                      "copytruncate"};
  }
  ASSERT_EQ(RotationBlocks(entry), want);

  const fs::path logrotate = "/usr/sbin/logrotate";
  if (!fs::exists(logrotate)) GTEST_SKIP() << "logrotate is not installed";
  // The same entry on this test's directories, as this test's user.
  testsupport::TempDir host("rotation-host");
  const fs::path logs = host.Path() / "log";
  std::string conf = entry;
  for (std::size_t at; (at = conf.find("/var/log/halvern")) != std::string::npos;) {
    conf.replace(at, std::strlen("/var/log/halvern"), logs.string());
  }
  const std::string self =
      "su " + std::string(::getpwuid(::getuid())->pw_name) + " " + ::getgrgid(::getgid())->gr_name;
  for (const std::string service : {"hv-bridge", "kx-adapter"}) {
    const std::string su = "su " + service + " " + service;
    conf.replace(conf.find(su), su.size(), self);
    fs::create_directories(logs / service);
    fs::permissions(logs / service, fs::perms(0750));
  }
  testsupport::WriteFile(host.Path() / "halvern", conf);
  const auto rotate = [&] {
    testsupport::ProcessOptions o;
    o.argv = {logrotate.string(), "--force", "--state", (host.Path() / "state").string(),
              (host.Path() / "halvern").string()};
    o.env = testsupport::BaseEnvironment(host.Path());
    return testsupport::RunProcess(std::move(o));
  };
  const auto gunzip = [](const fs::path& file) {
    testsupport::ProcessOptions o;
    o.argv = {"gzip", "-dc", file.string()};
    o.env = testsupport::BaseEnvironment(file.parent_path());
    return testsupport::RunProcess(std::move(o)).stdout_text;
  };

  const fs::path bridge = logs / "hv-bridge/hv-bridge.log";
  testsupport::WriteFile(bridge, "first\n", 0640);
  testsupport::WriteFile(logs / "hv-bridge/hv-bridge-access.log", "", 0640);
  testsupport::WriteFile(logs / "kx-adapter/kx-adapter.log", "adapter\n", 0640);
  // The service's descriptor, open across the rotations.
  const int fd = ::open(bridge.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  r = rotate();
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(testsupport::ReadFile(bridge), "");
  EXPECT_EQ(testsupport::ReadFile(logs / "hv-bridge/hv-bridge.log.1"), "first\n");
  EXPECT_EQ(testsupport::ReadFile(logs / "kx-adapter/kx-adapter.log.1"), "adapter\n");
  ASSERT_EQ(::write(fd, "second\n", 7), 7);
  EXPECT_EQ(testsupport::ReadFile(bridge), "second\n");

  r = rotate();
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  ::close(fd);
  EXPECT_EQ(testsupport::ReadFile(logs / "hv-bridge/hv-bridge.log.1"), "second\n");
  EXPECT_EQ(gunzip(logs / "hv-bridge/hv-bridge.log.2.gz"), "first\n");
  EXPECT_EQ(Files(logs),
            (std::set<std::string>{"hv-bridge/hv-bridge.log", "hv-bridge/hv-bridge.log.1",
                                   "hv-bridge/hv-bridge.log.2.gz", "hv-bridge/hv-bridge-access.log",
                                   "kx-adapter/kx-adapter.log", "kx-adapter/kx-adapter.log.1"}));
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstallTest, ::testing::Values("/usr", "/opt/corvane"),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("Usr") : std::string("Opt");
                         });

}  // namespace

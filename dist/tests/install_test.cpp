// `cmake --install --strip` of the build tree into a staging directory
// (DESTDIR), as `make install` runs it: the programs, stripped, the services'
// units, users and directories land where a bridge host expects them, and the
// units name the installed programs and documentation. The component "debug"
// holds the programs' debug information under their build ids.

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
    // Room for the server's 1,024 connections and what it opens besides.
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
  // Nothing but the debug files: the component goes beside a normal install.
  EXPECT_EQ(Files(stage.Path()), want);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstallTest, ::testing::Values("/usr", "/opt/corvane"),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("Usr") : std::string("Opt");
                         });

}  // namespace

/*
 * Turns the text of a service unit into a UnitFile and checks its start conditions against the
 * file system. ReadUnitFile goes through the file line by line, remembers the current section and
 * sorts each key into a field, the applied list or the not_applied list. A refused value ends the
 * reading with an exception, so callers get a complete unit or none. UnmetCondition relies on the
 * reader having stored no empty condition.
 */
#include "testsupport/unit_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Text of blanks only gives an empty string. The carriage return is stripped too, so files with
// CRLF line ends read the same.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// systemd's boolean words; nullopt for anything else.
std::optional<bool> Boolean(const std::string& value) {
  static const std::set<std::string> yes = {"1", "yes", "y", "true", "t", "on"};
  static const std::set<std::string> no = {"0", "no", "n", "false", "f", "off"};
  if (yes.count(value) != 0) return true;
  if (no.count(value) != 0) return false;
  return std::nullopt;
}

[[noreturn]] void Refuse(const fs::path& file, const std::string& key, const std::string& value,
                         const std::string& why) {
  throw std::runtime_error(file.string() + ": " + key + "=" + value + ": " + why);
}

// Keys that describe the unit or order it among others: nothing to carry out.
const std::set<std::string> kDescriptive = {"Description", "Documentation", "After",
                                            "Before",      "Wants",         "Requires"};

}  // namespace

UnitFile ReadUnitFile(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read unit file " + file.string());
  UnitFile unit;
  unit.name = file.filename().string();
  std::string section;
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    // Only the first "=" separates, so "ExecStart=/bin/x --a=b" keeps "--a=b" in the value.
    const auto eq = line.find('=');
    if (eq == std::string::npos || section == "[Install]") continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    const auto flag = [&] {
      const auto b = Boolean(value);
      if (!b) Refuse(file, key, value, "not a boolean");
      return *b;
    };
    // Stays true for keys that are to be listed in applied, which includes ConditionPathExists.
    bool sandbox = true;
    if (section == "[Unit]" && key == "ConditionPathExists") {
      // An empty assignment resets the list, as in systemd.
      if (value.empty()) unit.path_conditions.clear();
      if (!value.empty()) unit.path_conditions.push_back(value);
    } else if (section != "[Service]") {
      if (kDescriptive.count(key) == 0) unit.not_applied.push_back(key);
      continue;
    } else if (key == "ExecStart") {
      unit.argv = Words(value);
      // A word is never empty, so its first character can be read. "-/usr/bin/x" is refused
      // because its prefix would need handling of its own.
      if (unit.argv.empty() || unit.argv[0][0] != '/') {
        Refuse(file, key, value, "the stand-in manager runs absolute paths without prefixes only");
      }
      sandbox = false;
    } else if (key == "User" || key == "Group") {
      (key == "User" ? unit.user : unit.group) = value;
      sandbox = false;
    } else if (key == "Type") {
      if (value != "simple") unit.not_applied.push_back(key);
      sandbox = false;
    } else if (key == "ProtectSystem") {
      const auto b = Boolean(value);
      if (!b && value != "full" && value != "strict") Refuse(file, key, value, "unknown value");
      // Boolean words are reduced to "yes" or "": "on" gives "yes", "off" gives "", while "full"
      // and "strict" are kept as written.
      unit.protect_system = b ? (*b ? "yes" : "") : value;
    } else if (key == "ReadWritePaths") {
      // An empty value clears the paths of earlier lines; otherwise the lines add up.
      if (value.empty()) unit.read_write_paths.clear();
      for (const auto& path : Words(value)) {
        // The check ignores a leading "-", but the path is stored with it, because EnterSandbox
        // uses it to skip a missing path.
        const std::string bare = path[0] == '-' ? path.substr(1) : path;
        if (bare.empty() || bare[0] != '/') Refuse(file, key, value, "not an absolute path");
        unit.read_write_paths.push_back(path);
      }
    } else if (key == "PrivateTmp") {
      unit.private_tmp = flag();
    } else if (key == "ProtectHome") {
      const auto b = Boolean(value);
      if (!b && value != "read-only" && value != "tmpfs") Refuse(file, key, value, "unknown value");
      unit.protect_home = b ? (*b ? "yes" : "") : value;
    } else if (key == "NoNewPrivileges") {
      unit.no_new_privileges = flag();
    } else {
      unit.not_applied.push_back(key);
      continue;
    }
    if (sandbox) unit.applied.push_back(key + "=" + value);
  }
  // Guarantees that argv[0] exists, which ExecUnit uses unchecked.
  if (unit.argv.empty()) throw std::runtime_error(file.string() + ": no ExecStart=");
  return unit;
}

std::string UnmetCondition(const UnitFile& unit) {
  for (const auto& condition : unit.path_conditions) {
    const bool negated = condition[0] == '!';
    const std::string path = negated ? condition.substr(1) : condition;
    // Symbolic links are followed, as systemd's check does.
    const bool exists = ::access(path.c_str(), F_OK) == 0;
    // Unmet when both are equal: "/etc/a" is missing (false, false), or "!/run/b" is present
    // (true, true).
    if (exists == negated) return "ConditionPathExists=" + condition;
  }
  return {};
}

}  // namespace testsupport

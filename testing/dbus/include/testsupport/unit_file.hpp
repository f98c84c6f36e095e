#pragma once

// What the stand-in systemd manager (fake-systemd) reads of a service unit
// and carries out without a real init: the program and its user, the start
// condition, and the part of the sandbox that is mounts and process flags.
//
//   auto unit = testsupport::ReadUnitFile("hv-bridge.service");
//   if (auto unmet = testsupport::UnmetCondition(unit); !unmet.empty()) ...skip...
//   // in a fresh single-threaded child, as root:
//   testsupport::ExecUnit(unit, "/");   // returns only on failure
//
// Everything else in the file (restart, system-call filters, capabilities,
// device and kernel protections) is listed in `not_applied`, so that the
// manager can say what it leaves out.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct UnitFile {
  std::string name;               // "hv-bridge.service"
  std::vector<std::string> argv;  // ExecStart= split at blanks
  std::string user;               // User=; empty: root
  std::string group;              // Group=; empty: the user's primary group
  // ConditionPathExists= in order; a leading "!" asks for the path's absence.
  std::vector<std::string> path_conditions;
  // "" (off), "yes", "full" or "strict".
  std::string protect_system;
  // ReadWritePaths=, every path of every line; "-" in front: ignored when missing.
  std::vector<std::string> read_write_paths;
  bool private_tmp = false;
  // "" (off), "yes", "read-only" or "tmpfs".
  std::string protect_home;
  bool no_new_privileges = false;
  // "Key=value" of the sandbox settings above that are set, in file order.
  std::vector<std::string> applied;
  // Keys of [Unit] and [Service] this manager does not carry out.
  std::vector<std::string> not_applied;
};

// Reads a unit file; throws std::runtime_error when it cannot be read or holds
// a value of the keys above that systemd would refuse.
[[nodiscard]] UnitFile ReadUnitFile(const std::filesystem::path& file);

// The first condition that does not hold here, as "ConditionPathExists=..."
// (as written); empty when the unit may start.
[[nodiscard]] std::string UnmetCondition(const UnitFile& unit);

// Runs the unit's program in this process, as systemd's child would just
// before its exec: a private mount namespace with the unit's file-system
// protections, the unit's user and group, NoNewPrivileges=, "/" as working
// directory, umask 022 and HOME, USER, LOGNAME and SHELL set from the user.
// The program is looked up below root (a staged installation) and opened
// before the mounts, so a program staged under /tmp still runs behind
// PrivateTmp=. Needs root and a single thread. Returns only on failure, with
// systemd's exit status for the step that failed (226 namespace, 216 group,
// 217 user, 203 exec) after writing the reason to standard error.
[[nodiscard]] int ExecUnit(const UnitFile& unit, const std::filesystem::path& root);

}  // namespace testsupport

#pragma once

// Runs built programs inside a private mount namespace where the user's
// home directory and /etc are the test's own (a bound directory and an
// overlay): the programs read both from fixed places.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {

class Sandbox {
 public:
  Sandbox() {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "etc-upper");
    std::filesystem::create_directories(dir_ / "etc-work");
  }

  // The real home directory of this user, which the tools see as Home().
  static std::string UserHome() {
    struct passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? pw->pw_dir : "";
  }

  // Overlays one more directory (such as /var/log) for the programs run
  // from now on; what they write there lands in Upper(dir).
  void Overlay(const std::string& dir) {
    const std::string stem = "overlay-" + std::to_string(overlays_.size());
    std::filesystem::create_directories(dir_ / (stem + "-upper"));
    std::filesystem::create_directories(dir_ / (stem + "-work"));
    overlays_.push_back({dir, stem});
  }
  [[nodiscard]] std::filesystem::path Upper(const std::string& dir) const {
    for (const auto& o : overlays_) {
      if (o.dir == dir) return dir_ / (o.stem + "-upper");
    }
    return {};
  }

  // Where a test puts files the tools see under the user's home and /etc.
  [[nodiscard]] std::filesystem::path Home() const { return dir_ / "home"; }
  [[nodiscard]] std::filesystem::path Etc() const { return dir_ / "etc-upper"; }
  [[nodiscard]] const TempDir& Dir() const { return dir_; }

  // Empty when private mounts work here; otherwise why not.
  static std::string Unavailable() {
    static const std::string reason = Probe();
    return reason;
  }

  [[nodiscard]] ProcessOptions Options(const std::string& program,
                                       const std::vector<std::string>& args) const {
    ProcessOptions o;
    o.env = BaseEnvironment(Home());
    o.timeout = std::chrono::seconds(30);
    if (!Unavailable().empty()) {
      // Without private mounts the tool runs as is; such tests name every
      // file on the command line.
      o.argv = {program};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      return o;
    }
    o.argv = Wrapped(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    return o;
  }

  ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                    std::optional<std::string> stdin_data = std::nullopt) const {
    auto o = Options(program, args);
    o.stdin_data = std::move(stdin_data);
    return RunProcess(std::move(o));
  }

 private:
  // The program behind unshare, with /etc overlaid and the home directory
  // bound over the user's own.
  [[nodiscard]] std::vector<std::string> Wrapped(const std::string& program) const {
    std::string script =
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1\",workdir=\"$2\" /etc && "
        "mount --bind \"$3\" \"$4\" && ";
    for (const auto& o : overlays_) {
      script += "mount -t overlay overlay -o lowerdir='" + o.dir + "',upperdir='" +
                (dir_ / (o.stem + "-upper")).string() + "',workdir='" +
                (dir_ / (o.stem + "-work")).string() + "' '" + o.dir + "' && ";
    }
    script += "shift 4 && exec \"$@\"";
    return {"unshare",
            "-m",
            "--propagation",
            "private",
            "sh",
            "-c",
            script,
            "sh",
            Etc().string(),
            (dir_ / "etc-work").string(),
            Home().string(),
            UserHome(),
            program};
  }

  static std::string Probe() {
    if (::geteuid() != 0) return "private mounts need root";
    Sandbox probe;
    ProcessOptions o;
    o.argv = probe.Wrapped("/bin/true");
    o.env = BaseEnvironment(probe.Home());
    o.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    auto r = RunProcess(std::move(o));
    if (!r.Exited(0)) return "private mount namespace not available: " + r.Describe();
    return {};
  }

  struct Overlaid {
    std::string dir;
    std::string stem;
  };
  TempDir dir_{"sandbox"};
  std::vector<Overlaid> overlays_;
};

}  // namespace testsupport

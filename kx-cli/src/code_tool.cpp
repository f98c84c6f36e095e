/*
 * Builds and runs the corvane-code command line: deploy starts code deployments, status queries
 * the service and print-config shows the resolved settings. Execute creates one Tool and runs its
 * command tree; a pre-run step sets the log level and loads the configuration files, so that
 * command bodies can read their settings from config_. Both deploy and status then read the token,
 * build a client and write the service's answer to stdout. Failures already logged come back as
 * ExitWith(1), while plain errors are left for RunTool to log. EnhanceFlagUsages, installed as the
 * usage filter, reshapes the flag listing in help text.
 */
#include "kxcli/code_tool.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "core/os_error.hpp"
#include "core/strings.hpp"
#include "kxsdk/code_client.hpp"
#include "kxsdk/filetoken.hpp"
#include "kxsdk/json.hpp"
#include "kxsdk/log.hpp"
#include "platform/cmdline/command.hpp"
#include "platform/cmdline/config.hpp"
#include "tool_common.hpp"

namespace kxcli::code {

namespace {

namespace log = kxsdk::log;
using common::Error;
using common::Status;
using platform::cmdline::Args;
using platform::cmdline::Command;
using platform::cmdline::ExitWith;

// Text ending in a newline yields a last empty element, and empty text yields one empty line, so
// JoinLines restores the exact input: "a\n" splits into "a" and "", which join to "a\n" again.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Gives the index of the first stop character at or after from, or the length of s if there is
// none. A from equal to the length is allowed and comes back unchanged.
std::size_t NonSpaceRunEnd(const std::string& s, std::size_t from, std::string_view stop = " ") {
  while (from < s.size() && stop.find(s[from]) == std::string_view::npos) ++from;
  return from;
}

// "(--[^ ]+) ([^ ]+)   (.*)" -> "$1=<$2>   $3", the leftmost match of a line.
bool UpdateFlagValuesLine(std::string& line) {
  // In "--log-level level   Set", j stops at the space after the flag name and k at the end of
  // "level", which gives "--log-level=<level>   Set". A flag without a value has a second space at
  // j + 1, so k equals j + 1 and the search goes on to the next "--".
  for (std::size_t i = line.find("--"); i != std::string::npos; i = line.find("--", i + 1)) {
    std::size_t j = NonSpaceRunEnd(line, i + 2);
    if (j == i + 2 || j >= line.size()) continue;
    std::size_t k = NonSpaceRunEnd(line, j + 1);
    if (k == j + 1 || line.compare(k, 3, "   ") != 0) continue;
    // One space becomes "=<" and a ">" is added, so the description moves two columns to the
    // right. UpdateNoFlagValuesLine shifts the other flag lines by the same two columns.
    line = line.substr(0, j) + "=<" + line.substr(j + 1, k - j - 1) + ">" + line.substr(k);
    return true;
  }
  return false;
}

// "(--[^ =]+   )(.*)" -> "$1  $2".
void UpdateNoFlagValuesLine(std::string& line) {
  for (std::size_t i = line.find("--"); i != std::string::npos; i = line.find("--", i + 1)) {
    // Stopping at "=" as well keeps lines already rewritten by UpdateFlagValuesLine from shifting
    // twice: in "--cacert=<Path>" the run ends at "=", where the test for three spaces fails.
    std::size_t j = NonSpaceRunEnd(line, i + 2, " =");
    if (j == i + 2 || line.compare(j, 3, "   ") != 0) continue;
    line.insert(j + 3, "  ");
    return;
  }
}

// Every match of "--[^=]+=<([^ ]+)>" in lower case.
void LowerValueLine(std::string& line) {
  // Turns "--cacert=<Path>" into "--cacert=<path>". The value needs at least one character and a
  // ">" before the next space; without them the search resumes one character further on.
  std::size_t i = line.find("--");
  while (i != std::string::npos) {
    std::size_t eq = line.find('=', i + 2);
    if (eq != std::string::npos && eq > i + 2 && line.compare(eq, 2, "=<") == 0) {
      std::size_t end = NonSpaceRunEnd(line, eq + 2);
      std::size_t close = line.rfind('>', end == 0 ? 0 : end - 1);
      if (close != std::string::npos && close > eq + 2 && close < end) {
        for (std::size_t c = i; c <= close; ++c) {
          line[c] = common::ToLower(line[c]);
        }
        i = line.find("--", close + 1);
        continue;
      }
    }
    i = line.find("--", i + 1);
  }
}

// Owns the command tree and the settings behind it. The callbacks stored in the commands capture
// this, so a Tool must stay at one address while its commands run.
class Tool {
 public:
  Tool(std::string version, Layout layout) : layout_(std::move(layout)) {
    root_.short_text = "corvane-code";
    root_.version = std::move(version);
    SetCmdFlags();
    root_.SetUsageFilter(EnhanceFlagUsages);
    root_.persistent_pre_run = [this](Command&, const Args&) { return ValidateGlobalFlags(); };

    auto deploy = std::make_unique<Command>("deploy  [<environment> | --all]");
    deploy->short_text = "Runs remote code deployments";
    deploy->long_text =
        "Runs remote code deployments with the Deployra service. By default, returns only "
        "deployment queuing results";
    deploy->Flags().Bool("wait", "w", false, "Wait for the server to finish deploying");
    deploy->Flags().Bool(
        "dry-run", "", false,
        "Only test whether Deployra can connect to the control repo. Implies --wait and --all");
    deploy->Flags().Bool("all", "", false,
                         "Tells corvane-code deploy to start deployments for all Deployra "
                         "environments");
    deploy->persistent_pre_run = [this](Command& cmd, const Args& args) {
      return ValidateDeployFlags(cmd, args);
    };
    deploy->run = [this](Command& cmd, const Args& args) { return DeployCommand(cmd, args); };
    root_.AddCommand(std::move(deploy));

    auto print = std::make_unique<Command>("print-config");
    print->short_text = "Prints out the resolved corvane-code configuration";
    print->run = [this](Command&, const Args&) -> Status {
      std::cout << GetConfig() << std::flush;
      return {};
    };
    root_.AddCommand(std::move(print));

    auto status = std::make_unique<Command>("status");
    status->short_text = "Checks Deployra status";
    status->long_text =
        "Checks whether Deployra and file sync are responding. By default, details are returned "
        "at the info levelStatus cached data";
    status->run = [this](Command& cmd, const Args&) { return ExecuteStatus(cmd); };
    root_.AddCommand(std::move(status));
  }

  int Run(const Args& args) { return RunTool(root_, args); }

 private:
  void SetCmdFlags() {
    auto& pf = root_.PersistentFlags();
    pf.String("log-level", "l", "warn",
              "Set logging `level`. Supported levels are: none, trace, debug, info, warn, and "
              "error");
    pf.String("config-file", "c", "", "`Path` to CLI config");
    auto& ca =
        pf.String("cacert", "", std::string(kDefaultCaCert), "`Path` to CA certificate for auth");
    auto& token = pf.String("token-file", "t", DefaultToken(), "`Path` to RBAC token for auth");
    auto& url = pf.String("service-url", "", "https://" + layout_.deployra_host + ":8170/deployra",
                          "`Url` to Deployra instance");
    pf.Bool("version", "V", false, "version for corvane-code");
    pf.Bool("use-cn-verification", "k", false, std::string(kUseCnHelp));
    // These three settings can come from a flag or a configuration file, so they are bound under
    // their key names. The log-level and config-file flags are read straight from root_, because
    // they are needed before any file is loaded.
    config_.Bind("cacert", &ca);
    config_.Bind("token-file", &token);
    config_.Bind("service-url", &url);
  }

  static std::string DefaultToken() {
    auto home = kxsdk::filetoken::HomeDirectory();
    if (!home) return {};
    return (std::filesystem::path(*home) / ".corvaneworks" / "token").string();
  }

  // Sets the level before reading the configuration, so that messages logged during the reading
  // already follow it. The name is lowercased first, so "DEBUG" works like "debug". Both lookups
  // can be dereferenced because SetCmdFlags defines the flags.
  Status ValidateGlobalFlags() {
    const std::string raw = *root_.GetString("log-level");
    if (auto st = log::SetLogLevel(common::ToLower(raw)); !st) return st;
    log::Debug("Log level changed to: " + raw);
    return InitConfig(*root_.GetString("config-file"));
  }

  // Logs the cause and replaces it with ExitWith(1), which tells RunTool that the failure has been
  // reported and needs no second log entry there.
  Status InitConfig(const std::string& path) {
    if (auto st = ReadConfigFile(path); !st) {
      log::Error(st.error().Text());
      return ExitWith(1);
    }
    return {};
  }

  // An explicit path must exist and is then the only file read. Otherwise the system file is read
  // first and the user file merged after it. Either may be absent, which is noted at debug level
  // only, but a system file that exists and fails to load ends the call before the user file is
  // considered.
  Status ReadConfigFile(const std::string& path) {
    if (!path.empty()) {
      if (auto st = common::Stat(path); !st) {
        log::Error("Configuration file does not exist");
        return st.error();
      }
      return config_.ReadFile(path);
    }
    const std::string global =
        (std::filesystem::path(layout_.system_config_dir) / "corvane-code.conf").string();
    if (auto st = common::Stat(global); !st) {
      log::Debug(st.error().Text());
    } else if (auto r = config_.ReadFile(global); !r) {
      return r;
    }
    auto home = kxsdk::filetoken::HomeDirectory();
    if (!home) {
      log::Error(home.error().Text());
      return home.error();
    }
    const std::string user =
        (std::filesystem::path(*home) / ".corvaneworks" / "opsdeck" / "corvane-code.conf").string();
    if (auto st = common::Stat(user); !st) {
      log::Debug(st.error().Text());
      return {};
    }
    return config_.MergeFile(user);
  }

  // Runs the global checks first, so the configuration is loaded before DeployCommand builds its
  // client. A dry run needs neither names nor --all, and names given with it are accepted here and
  // dropped later by GetDeployArgs; names together with --all are refused even for a dry run.
  Status ValidateDeployFlags(Command& cmd, const Args& names) {
    if (auto st = ValidateGlobalFlags(); !st) return st;
    const bool all = *cmd.GetBool("all");
    const bool dry_run = *cmd.GetBool("dry-run");
    if (all && !names.empty()) {
      return Error("You cannot specify the environment by name and also use '--all' flag");
    }
    if (!dry_run && !all && names.empty()) {
      return Error("You need to specify the environment by name or use '--all' flag");
    }
    return {};
  }

  // Prints the login hint but still returns the error, leaving its weight to the caller: NewClient
  // ends the command, while GetConfig just reports the token as not found.
  common::Result<std::string> ReadToken() const {
    auto token = kxsdk::filetoken::FileToken(config_.GetString("token-file")).Read();
    if (!token) {
      std::cerr << "Deployra requires a token, please use `corvane access login` to generate a "
                   "token\n"
                << std::flush;
    }
    return token;
  }

  // Needs the configuration to be loaded, since the token path, CA file and service URL come from
  // config_. Every failure detected here is logged on the spot and returned as ExitWith(1).
  common::Result<kxsdk::code::CorvaneCode> NewClient(const Command& cmd) const {
    auto token = ReadToken();
    if (!token) {
      log::Error(token.error().Text());
      return ExitWith(1);
    }
    auto use_cn = cmd.GetBool("use-cn-verification");
    if (!use_cn) {
      log::Error(kUseCnUnreadable);
      return ExitWith(1);
    }
    kxsdk::code::Settings settings;
    settings.cacert = config_.GetString("cacert");
    settings.service_url = config_.GetString("service-url");
    settings.token = *token;
    settings.use_cn_verification = *use_cn;
    return kxsdk::code::CorvaneCode::NewWithConfig(std::move(settings));
  }

  static common::Result<kxsdk::code::DeployArgs> GetDeployArgs(const Command& cmd,
                                                               const Args& names) {
    kxsdk::code::DeployArgs args;
    args.dry_run = *cmd.GetBool("dry-run");
    args.all_environments = *cmd.GetBool("all");
    args.environments = names;
    // A dry run covers all environments, so names from the command line are cleared. For "deploy
    // production --dry-run" the user sees both "implies" lines and then the dry-run line; with
    // --all and --wait also given, only the last of these appears.
    if (args.dry_run && !args.all_environments) {
      std::cout << "--dry-run implies --all.\n";
      args.all_environments = true;
      args.environments.clear();
    }
    args.wait = *cmd.GetBool("wait");
    if (args.dry_run && !args.wait) {
      std::cout << "--dry-run implies --wait.\n";
      args.wait = true;
    }
    if (args.dry_run) {
      std::cout << "Dry-run deploying all environments.\n";
    } else if (args.all_environments) {
      std::cout << "Deploying all environments.\n";
    }
    std::cout << std::flush;
    return args;
  }

  Status DeployCommand(const Command& cmd, const Args& names) {
    auto client = NewClient(cmd);
    if (!client) return client.error();
    auto args = GetDeployArgs(cmd, names);
    if (!args) return args.error();
    auto result = client->DeployWithErrorDetails(*args);
    if (!result) {
      log::Error(result.error().Text());
      return ExitWith(1);
    }
    // The count is the number of elements in a top-level JSON array. An answer that does not parse
    // or is not an array counts as 0, and its text is still printed unchanged.
    std::size_t count = 0;
    if (auto v = kxsdk::json::Parse(*result);
        v.ok() && v->kind == kxsdk::json::Value::Kind::kArray) {
      count = v->items.size();
    }
    std::string out = "Found " + std::to_string(count) + " environments.\n" + *result;
    std::cout << out << std::flush;
    // The stream is tested after the flush, since a buffered write may fail only then. This plain
    // error is logged by RunTool, whereas ExecuteStatus logs its own and returns ExitWith(1).
    if (!std::cout) return Error("write /dev/stdout: failed to write the result");
    return {};
  }

  Status ExecuteStatus(const Command& cmd) {
    auto client = NewClient(cmd);
    if (!client) return client.error();
    auto result = client->GetStatusWithErrorDetails();
    if (!result) {
      log::Error(result.error().Text());
      return ExitWith(1);
    }
    std::cout << *result << std::flush;
    if (!std::cout) {
      log::Error("write /dev/stdout: failed to write the result");
      return ExitWith(1);
    }
    return {};
  }

  // Shows the mask in place of the token, so the output tells whether a token was readable without
  // revealing it. A failed read does not stop the listing.
  std::string GetConfig() const {
    auto token = ReadToken();
    return "service-url: \"" + config_.GetString("service-url") + "\"\ncacert: \"" +
           config_.GetString("cacert") + "\"\ntoken-file: \"" + config_.GetString("token-file") +
           "\"\ntoken: \"" + (token ? std::string(kxsdk::json::kMask) : "NotFound") + "\"\n";
  }

  Layout layout_;
  Command root_{"corvane-code [command] [flags]"};
  // Is given the addresses of flags from root_, so it is declared after root_ and therefore
  // destroyed before it.
  platform::cmdline::LayeredConfig config_;
};

}  // namespace

std::string EnhanceFlagUsages(const std::string& listing) {
  auto lines = SplitLines(listing);
  bool matched = false;
  // The call stands to the left of || so that it runs for each line; the other way round, the
  // first match would stop the remaining lines from being rewritten.
  for (auto& line : lines) matched = UpdateFlagValuesLine(line) || matched;
  // With no value flag rewritten, no description has moved, so the other lines need no padding.
  if (!matched) return JoinLines(lines);
  for (auto& line : lines) {
    UpdateNoFlagValuesLine(line);
    LowerValueLine(line);
  }
  return JoinLines(lines);
}

int Execute(const std::vector<std::string>& args, const std::string& version,
            const Layout& layout) {
  Tool tool(version, layout);
  return tool.Run(args);
}

}  // namespace kxcli::code

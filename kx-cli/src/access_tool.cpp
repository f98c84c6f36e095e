/*
 * Logs a user in for a token and stores, prints or deletes it. Execute builds one Tool, whose
 * constructor defines the command tree, and Run passes the arguments through it. Before an action,
 * a hook sets the log level and loads the system-wide file and then the user's file into the
 * shared settings. The actions take the service URL, the CA certificate and the token path from
 * those settings, not from the flags directly. Failures travel as Status values; one made by
 * ExitWith carries the exit code, and its message has been printed before it is returned.
 */
#include "kxcli/access_tool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "core/os_error.hpp"
#include "kxcli/term.hpp"
#include "kxsdk/access_client.hpp"
#include "kxsdk/filetoken.hpp"
#include "kxsdk/log.hpp"
#include "platform/cmdline/command.hpp"
#include "platform/cmdline/config.hpp"
#include "tool_common.hpp"

namespace kxcli::access {

namespace {

namespace log = kxsdk::log;
using common::Error;
using common::Status;
using platform::cmdline::Args;
using platform::cmdline::Command;
using platform::cmdline::ExitStatusOf;
using platform::cmdline::ExitWith;

constexpr std::size_t kMaxLine = 64 * 1024;
// The same keys that Define binds to flags. A new setting needs both, or CheckKeys reports it as
// invalid.
const std::vector<std::string> kKnownKeys = {"service-url", "token-file", "certificate-file"};

// Lines of standard input: a line ends at LF, a CR before it is dropped;
// a line longer than 64 KiB counts as the end of input.
class LineReader {
 public:
  // Bytes read past the line stay in the buffer for the next call, so one reader must serve all
  // prompts: if "ann\nsecret\n" arrives in one read, the first call gives "ann" and the second
  // "secret". Text at the end of input without a closing LF is not returned as a line.
  std::optional<std::string> Next() {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
        // A signal that interrupts the read is not the end of input, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      char c = buf_[pos_++];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      line += c;
      if (line.size() > kMaxLine) return std::nullopt;
    }
  }

 private:
  // The unread bytes are those from pos_ up to len_; when the two are equal the buffer is
  // refilled.
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// <digits>[smhdy] and nothing else.
bool ValidLifetime(std::string_view text) {
  // At least two characters, so that a unit alone fails: "h" is refused and "1h" passes. With the
  // unit removed, "10m" leaves "10", which passes, while "1.5h" leaves "1.5", which does not.
  if (text.size() < 2 || std::string_view("smhdy").find(text.back()) == std::string_view::npos) {
    return false;
  }
  text.remove_suffix(1);
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// A path and whether it was named on the command line, which decides if a missing file is an
// error.
struct FlaggedString {
  std::string value;
  bool flagged = false;
};

// The hooks and actions capture `this`, and config_ is bound to flags inside root_, so the object
// has to stay where it was built.
class Tool {
 public:
  Tool(std::string version, Layout layout) : layout_(std::move(layout)) {
    root_.short_text = "corvane-access";
    root_.version = std::move(version);
    Define();
  }

  int Run(const Args& args) { return RunTool(root_, args); }

 private:
  // Without a home directory the default is empty and the tool goes on; TokenPath later replaces
  // an empty token path.
  static std::string HomeDefault(std::string_view relative) {
    auto home = kxsdk::filetoken::HomeDirectory();
    if (!home) {
      log::Error(home.error().Text());
      return {};
    }
    return (std::filesystem::path(*home) / relative).string();
  }

  void Define() {
    root_.Flags().Bool("help", "h", false, "Show this screen.");
    root_.Flags().Bool("version", "V", false, "Show version.");
    auto& pf = root_.PersistentFlags();
    pf.Bool("verbose", "", false, "Set verbose output");
    pf.Bool("debug", "d", false, "Enable debug logging.");
    auto& token = pf.String("token-file", "t", HomeDefault(".corvaneworks/token"),
                            "Location of the token file.");
    auto& ca = pf.String("ca-cert", "", std::string(kDefaultCaCert),
                         "CA cert to use to contact token-issuing service.");
    auto& url = pf.String(
        "service-url", "", "",
        "FQDN, port, and API prefix of server where the token issuing service/server can be "
        "contacted \n(the Corvane Enterprise console node).(example: "
        "https://<HOSTNAME>:4433/rbac-api)");
    pf.String("config-file", "c", HomeDefault(".corvaneworks/opsdeck/corvane-access.conf"),
              "Path to configuration file.");
    pf.Bool("use-cn-verification", "k", false, std::string(kUseCnHelp));
    // The key may differ from the flag's name: --ca-cert is bound to certificate-file, the name
    // used in the files and in GetString.
    config_.Bind("service-url", &url);
    config_.Bind("certificate-file", &ca);
    config_.Bind("token-file", &token);

    auto nohelp = std::make_unique<Command>("no-help");
    nohelp->hidden = true;
    root_.SetHelpCommand(std::move(nohelp));
    root_.persistent_pre_run = [this](Command&, const Args&) { return ValidateGlobalFlags(); };

    auto login = std::make_unique<Command>("login [<username>]");
    login->short_text = "Login to generate a token in RBAC";
    login->Flags().String("username", "", "", "The username to login (optional)");
    login->Flags().String("lifetime", "l", "1h",
                          "Specify the duration for which a token will be\nvalid. The default "
                          "duration is set by the Corvane\nEnterprise administrator. Accepts a "
                          "value in the\nformat <integer>[smhdy].");
    login->Flags().Bool("print", "", false,
                        "Generates a token, but does not save it to disk.\nInstead, the token "
                        "contents are displayed on\nSTDOUT.");
    // Login's own hook calls the global validation itself, so the settings are loaded before its
    // arguments are checked.
    login->persistent_pre_run = [this](Command& cmd, const Args& args) {
      return ValidateLoginFlags(cmd, args);
    };
    login->run = [this](Command& cmd, const Args& args) { return ExecuteLogin(cmd, args); };
    root_.AddCommand(std::move(login));

    auto show = std::make_unique<Command>("show");
    show->short_text = "Prints the saved token contents to stdout";
    show->run = [this](Command&, const Args&) { return ExecuteShow(); };
    root_.AddCommand(std::move(show));

    auto del = std::make_unique<Command>("delete-token-file");
    del->short_text = "Removes the local token, but does not expire the token on the server";
    del->Flags().Bool("force", "f", false, "Allows user to delete invalid token file");
    del->run = [this](Command& cmd, const Args&) { return ExecuteDelete(cmd); };
    root_.AddCommand(std::move(del));
  }

  // The log level comes first because loading the files already logs. An error is logged here and
  // turned into exit status 1. The flags read here are defined in Define, so the lookups are used
  // without a check.
  Status ValidateGlobalFlags() {
    const bool debug = *root_.GetBool("debug");
    (void)log::SetLogLevel(debug ? "debug" : "warn");
    log::Debug(debug ? "Log level changed to: debug" : "Log level changed to: warn");
    const platform::cmdline::Flag* cf = root_.LookupFlag("config-file");
    if (auto st = InitConfig({cf->ValueText(), cf->changed}); !st) {
      log::Error(st.error().Text());
      return ExitWith(1);
    }
    return {};
  }

  // Loads the system-wide file first and merges the user's file over it. A missing file is only
  // logged at debug level, unless the user named it; a file that exists but cannot be read or
  // merged is an error.
  Status InitConfig(const FlaggedString& user_file) {
    // System-wide file: optional, and its unknown keys only warn.
    const std::string global =
        (std::filesystem::path(layout_.system_config_dir) / "corvane-access.conf").string();
    if (auto st = common::Stat(global); !st) {
      log::Debug("Failed reading global config file: " + st.error().Text());
    } else {
      if (auto r = config_.ReadFile(global); !r) return r;
      // Checked before the user's file is merged, while the settings hold the keys of the
      // system-wide file alone.
      if (auto k = CheckKeys(global); !k) log::Warn(k.error().Text());
    }
    // User file: optional unless named on the command line.
    if (auto st = common::Stat(user_file.value); !st) {
      if (user_file.flagged) {
        return Error("Unable to open file '" + user_file.value +
                     "' for reading: " + st.error().Text());
      }
      log::Debug("Failed reading default config file: " + st.error().Text());
      return {};
    }
    if (auto r = config_.MergeFile(user_file.value); !r) return r;
    // Unknown keys are an error only in a file the user named; in the default file they pass
    // without a message.
    if (user_file.flagged) return CheckKeys(user_file.value);
    return {};
  }

  // The keys come from config_ as it stands at the call; the path only goes into the message. Two
  // unknown keys "a" and "b" are listed as "a, b".
  Status CheckKeys(const std::string& path) const {
    std::vector<std::string> unknown;
    for (const auto& k : config_.FileKeys()) {
      if (std::find(kKnownKeys.begin(), kKnownKeys.end(), k) == kKnownKeys.end()) {
        unknown.push_back(k);
      }
    }
    if (unknown.empty()) return {};
    if (unknown.size() == 1) {
      return Error("Configuration file " + path + " contains invalid key: " + unknown[0]);
    }
    std::string joined;
    for (const auto& k : unknown) joined += (joined.empty() ? "" : ", ") + k;
    return Error("Configuration file " + path + " contains invalid keys: " + joined);
  }

  Status ValidateLoginFlags(Command& cmd, const Args& args) {
    if (auto st = ValidateGlobalFlags(); !st) return st;
    if (args.size() > 1) {
      return Error("Expected at most 1 parameters for action login. Found " +
                   std::to_string(args.size()) + ". Failed to parse the command line input");
    }
    // An empty --username counts as not given, so an argument may still supply the name.
    if (!cmd.GetString("username")->empty() && !args.empty()) {
      return Error("Username cannot be supplied as both a flag and an argument");
    }
    return {};
  }

  // Login, show and delete all take the path from here, so they work on the same file.
  std::string TokenPath() const {
    std::string path = config_.GetString("token-file");
    return path.empty() ? kxsdk::filetoken::DefaultPath() : path;
  }

  Status ExecuteLogin(Command& cmd, const Args& args) {
    std::string username = *cmd.GetString("username");
    if (username.empty() && !args.empty()) username = args[0];
    const std::string lifetime = *cmd.GetString("lifetime");
    const bool print = *cmd.GetBool("print");
    // Checked before any prompt, so nobody types a password only to learn that the lifetime is
    // malformed.
    if (!ValidLifetime(lifetime)) {
      log::Error(
          "The value provided for --lifetime was malformed.\nPlease provide a value using the "
          "format <integer>[smhdy].\nFor example, for a token that is valid for one hour, use "
          "'1h',\nwith no space between the integer and unit");
      return ExitWith(1);
    }
    auto use_cn = cmd.GetBool("use-cn-verification");
    if (!use_cn) {
      log::Error(kUseCnUnreadable);
      return ExitWith(1);
    }
    std::cout << "Enter your Corvane Enterprise credentials.\n" << std::flush;
    // Up to three attempts. The username is passed by value, so a name typed at the prompt is
    // asked for again on the next attempt, while one from the command line is kept.
    for (int attempt = 1;; ++attempt) {
      Status st = RequestTokenWithInput(username, lifetime, *use_cn, print);
      if (st) return {};
      // A status that carries an exit code ends the login at once; other errors are printed and
      // use up an attempt.
      if (ExitStatusOf(st.error()) != nullptr) return st;
      std::cout << st.error().Text() << "\n";
      if (attempt == 3) {
        std::cout << "Failed to log in. Please try again.\n";
        return ExitWith(1);
      }
      std::cout << "ERROR: Sorry. We aren't able to log you in.\n\n"
                << "Please try again.\n"
                << std::flush;
    }
  }

  Status RequestTokenWithInput(std::string username, const std::string& lifetime, bool use_cn,
                               bool print) {
    if (username.empty()) {
      std::cout << "Username: " << std::flush;
      if (auto line = lines_.Next()) {
        username = *line;
      } else {
        log::Debug("Cannot read username");
      }
    }
    // Three more prompts follow the first one: i = 0, 1 and 2 ask again and i = 3 gives up. The
    // limit also ends the loop when standard input is closed and each read fails.
    for (int i = 0; username.empty(); ++i) {
      if (i == 3) {
        std::cout << "No username supplied.\n";
        return ExitWith(1);
      }
      std::cout << "Please enter a username.\nUsername: " << std::flush;
      if (auto line = lines_.Next()) {
        username = *line;
      } else {
        log::Debug("Cannot re-read username");
      }
    }

    std::string password;
    // Declared outside the block so that the result outlives the echo guard.
    common::Result<std::string> token = std::string();
    {
      // Echo stays off until the block ends, through the request to the service, and is back on
      // before a token or an error is printed. When it cannot be switched off, for example with
      // piped input, the login goes on after a warning.
      term::EchoOff echo;
      if (!echo.status()) log::Warn(echo.status().error().Text());
      std::cout << "Password: " << std::flush;
      if (auto line = lines_.Next()) {
        password = *line;
      } else {
        log::Debug("Cannot read password");
      }
      // The Enter that ends the password is not echoed, so the line is ended here.
      std::cout << "\n\n" << std::flush;
      kxsdk::access::Settings settings;
      settings.url = config_.GetString("service-url");
      settings.cacert = config_.GetString("certificate-file");
      settings.login = username;
      settings.password = password;
      settings.lifetime = lifetime;
      settings.use_cn_verification = use_cn;
      token = kxsdk::access::CorvaneAccess::NewWithConfig(std::move(settings)).Login();
    }
    if (!token) return token.error();
    // With --print the token goes to standard output and no file is written.
    if (print) {
      std::cout << *token << "\n" << std::flush;
      return {};
    }
    const std::string path = TokenPath();
    if (auto st = kxsdk::filetoken::FileToken(path).Write(*token); !st) return st;
    std::cout << "Access token saved to: " << path << "\n" << std::flush;
    return {};
  }

  Status ExecuteShow() {
    auto token = kxsdk::filetoken::FileToken(TokenPath()).Read();
    if (!token) {
      log::Error(token.error().Text());
      return ExitWith(1);
    }
    std::cout << *token << "\n" << std::flush;
    return {};
  }

  Status ExecuteDelete(Command& cmd) {
    const bool force = *cmd.GetBool("force");
    if (auto st = kxsdk::filetoken::FileToken(TokenPath()).Delete(force, std::cout); !st) {
      log::Error(st.error().Text());
      // A token file that does not exist is still logged as an error, but the exit status is 0,
      // since there is nothing left to delete.
      return ExitWith(common::IsNotExist(st.error()) ? 0 : 1);
    }
    return {};
  }

  Layout layout_;
  // Declared before config_, which is bound to its flags; members are destroyed in reverse order,
  // so the flags outlive the bindings.
  Command root_{"corvane-access [command] [flags]"};
  platform::cmdline::LayeredConfig config_;
  LineReader lines_;
};

}  // namespace

// Each call builds a new Tool, so flags, settings and buffered input do not carry over from an
// earlier call.
int Execute(const std::vector<std::string>& args, const std::string& version,
            const Layout& layout) {
  Tool tool(version, layout);
  return tool.Run(args);
}

}  // namespace kxcli::access

#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/cmdline/flags.hpp"

namespace platform::cmdline {

class Command;

using Args = std::vector<std::string>;
using Hook = std::function<common::Status(Command& cmd, const Args& args)>;
// Rewrites one flag listing before it is trimmed and shown.
using UsageFilter = std::function<std::string(const std::string& listing)>;

// A command of a subcommand tree: use line, texts, flags, hooks and children.
// The root prints its own help, usage and errors in the layout operators know:
// "Usage:", "Examples:", "Available Commands:", "Flags:", "Global Flags:".
class Command {
 public:
  // `use` is the use line; its first word is the command's name.
  explicit Command(std::string use);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_text;
  std::string long_text;
  std::string example;  // shown as is under "Examples:"
  std::string version;  // root: enables the version flag
  bool hidden = false;

  Hook run;                 // a command without run only shows its help
  Hook pre_run;             // this command only, after the persistent pre-run
  Hook persistent_pre_run;  // the nearest one up the tree runs, once

  // Flags of this command only, and flags it hands down to its children.
  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // The flag as this command sees it (own, then inherited), or nullptr.
  [[nodiscard]] Flag* LookupFlag(std::string_view name) const;
  void MarkFlagRequired(std::string_view name);

  [[nodiscard]] bool Changed(std::string_view name) const;
  [[nodiscard]] common::Result<bool> GetBool(std::string_view name) const;
  [[nodiscard]] common::Result<std::string> GetString(std::string_view name) const;
  [[nodiscard]] common::Result<std::int64_t> GetInt(std::string_view name) const;
  [[nodiscard]] common::Result<std::vector<std::string>> GetStringSlice(
      std::string_view name) const;

  Command& AddCommand(std::unique_ptr<Command> child);
  // Replaces the automatic "help" command.
  void SetHelpCommand(std::unique_ptr<Command> help);
  // Installed on the root, applies to every command below it.
  void SetUsageFilter(UsageFilter filter) { usage_filter_ = std::move(filter); }
  // Output streams of the tree (default std::cout / std::cerr); set on the root.
  void SetOutput(std::ostream& out, std::ostream& err);

  [[nodiscard]] std::string Name() const;
  [[nodiscard]] std::string CommandPath() const;
  [[nodiscard]] std::string UseLine() const;
  [[nodiscard]] Command* Parent() const { return parent_; }
  [[nodiscard]] Command& Root();
  [[nodiscard]] bool Runnable() const { return static_cast<bool>(run); }
  [[nodiscard]] std::vector<Command*> Commands() const;  // sorted by name

  [[nodiscard]] std::string UsageString() const;
  [[nodiscard]] std::string HelpString() const;
  [[nodiscard]] std::ostream& Out() const;
  [[nodiscard]] std::ostream& Err() const;

  // Runs the command that args (without the program name) select. Errors are
  // printed as "Error: <text>" plus the usage on the error stream and
  // returned; help and version requests end in success.
  common::Status Execute(const Args& args);

 private:
  [[nodiscard]] FlagSet MergedFlags() const;
  [[nodiscard]] FlagSet LocalFlags() const;
  [[nodiscard]] FlagSet InheritedFlags() const;
  [[nodiscard]] std::string FilterListing(const std::string& listing) const;
  [[nodiscard]] bool IsAvailable() const;
  [[nodiscard]] bool IsAdditionalHelpTopic() const;
  [[nodiscard]] bool HasAvailableSubCommands() const;
  [[nodiscard]] std::size_t NamePadding() const;
  [[nodiscard]] Command* FindNext(std::string_view name) const;
  [[nodiscard]] std::string Suggestions(std::string_view typed) const;
  struct Found {
    Command* cmd;
    Args args;
  };
  [[nodiscard]] common::Result<Found> Find(const Args& args);
  void InitHelpFlag();
  void InitVersionFlag();
  void InitHelpCommand();
  common::Status Run(const Args& args);

  FlagSet local_;
  FlagSet persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  Command* help_command_ = nullptr;
  std::unique_ptr<Command> custom_help_;
  std::size_t max_name_len_ = 0;
  UsageFilter usage_filter_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// The error a run returns after help was requested; Execute turns it into help.
const common::Error& ErrHelp();

// The detail of an error that ends the program with this status: the command
// has said all there is to say, so Execute passes it on without printing.
struct ExitStatus {
  int code = 1;
};

// An error carrying ExitStatus{code}.
[[nodiscard]] common::Error ExitWith(int code);

// The status an error of ExitWith asks for, or nullptr for any other error.
[[nodiscard]] const ExitStatus* ExitStatusOf(const common::Error& error);

}  // namespace platform::cmdline

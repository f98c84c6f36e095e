/*
 * Runs a tree of commands. Execute adds the help command and help flags, Find walks down the tree
 * by the words that are neither flags nor flag values, and Run parses what is left, calls the
 * hooks and then the command's function. Parents own their children, and children point back up to
 * find persistent flags, output streams and the usage filter. The merged flag sets built here own
 * nothing: parsing through them writes to the Flag objects the commands hold, which is how the
 * getters later see the values. Outcomes travel back as a Status, and Execute decides what is
 * printed.
 */
#include "platform/cmdline/command.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "core/strings.hpp"

namespace platform::cmdline {

namespace {

using common::Error;
using common::Status;

// Lower bound for the name column in listings, so that short names still line up across commands.
constexpr std::size_t kMinNamePadding = 11;

// Usages ends its listing with a newline; trimming it lets UsageString put exactly one blank line
// between sections.
std::string TrimTrailingSpace(std::string_view s) {
  return std::string(common::TrimRight(s, " \t\n\v\f\r"));
}

// Text already at or over the width comes back whole, so callers add their own separating space.
std::string RightPad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Edit distance kept in a single row: after round i, row[j] is the cost of turning the first i
// characters of a into the first j of b. A swap of neighbours counts as two edits, so "statsu" and
// "status" are 2 apart, which is still within the limit Suggestions uses.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's row[j - 1], which the inner loop has overwritten by the time it
    // is needed.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Bool flags take no separate value word; any other (or unknown) flag does.
bool TakesValue(const FlagSet& flags, std::string_view arg) {
  // Callers have ruled out "=" and a bare "--". An unknown flag counts as taking a value, so the
  // word after it is not mistaken for a command name.
  if (arg.rfind("--", 0) == 0) {
    const Flag* f = flags.Lookup(arg.substr(2));
    return f == nullptr || f->type != FlagType::kBool;
  }
  const Flag* f = flags.LookupShort(arg.substr(1));
  return f == nullptr || f->type != FlagType::kBool;
}

// Callers must test for "--" first, since it would pass here as an unknown long flag. A short form
// counts only as a dash and one letter: "-ofile" carries its value itself, and longer clusters are
// treated as one word.
bool IsFlagWithSeparateValue(const FlagSet& flags, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (s.rfind("--", 0) == 0) return TakesValue(flags, s);
  return s.size() == 2 && s[0] == '-' && TakesValue(flags, s);
}

// The words of args that are not flags or flag values.
Args StripFlags(const Args& args, const FlagSet& flags) {
  Args words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (IsFlagWithSeparateValue(flags, s)) {
      // With at most one item left, that item is the flag's value, so no words can follow. For
      // {"--out", "x"} at i = 0, 2 - 0 - 1 is 1 and the loop ends.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// args without the first word equal to x that is not a flag value.
Args MinusFirst(const Args& args, const std::string& x, const FlagSet& flags) {
  // Uses the same skipping rules as StripFlags so that both agree on which word is the command. If
  // --out takes a value, removing "add" from {"--out", "add", "add"} drops the last item and keeps
  // the flag's value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (IsFlagWithSeparateValue(flags, s)) {
      ++i;
      continue;
    }
    if (!s.empty() && s[0] == '-') continue;
    if (s == x) {
      Args out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

}  // namespace

// Shared sentinel: Run returns it for a help request or a command that cannot run, and Execute
// answers it by printing help and reporting success.
const Error& ErrHelp() {
  static const Error kErr("help requested");
  return kErr;
}

// Lets a command end with a chosen exit code; Execute passes such an error on without printing it
// or the usage.
Error ExitWith(int code) {
  return Error::WithDetail("exit status " + std::to_string(code), ExitStatus{code});
}

const ExitStatus* ExitStatusOf(const Error& error) { return error.As<ExitStatus>(); }

Command::Command(std::string use_line) : use(std::move(use_line)) {}

// The first word of the use line; without a space, find gives npos and the whole line is the name.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

// Recurses up to the root, giving for example "app remote add".
std::string Command::CommandPath() const {
  return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name();
}

Command& Command::Root() { return parent_ == nullptr ? *this : parent_->Root(); }

// Own flags go in first, then those of ever more distant ancestors. Add refuses a name already
// present, so the nearest definition wins.
FlagSet Command::MergedFlags() const {
  FlagSet set = LocalFlags();
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_.Sorted())
      set.Add(std::shared_ptr<Flag>(std::shared_ptr<Flag>{}, f));
  }
  return set;
}

FlagSet Command::LocalFlags() const {
  FlagSet set;
  // The aliasing constructor with an empty owner makes a pointer that frees nothing. The resulting
  // set is valid only while the commands holding the flags live.
  for (Flag* f : local_.Sorted()) set.Add(std::shared_ptr<Flag>(std::shared_ptr<Flag>{}, f));
  for (Flag* f : persistent_.Sorted()) set.Add(std::shared_ptr<Flag>(std::shared_ptr<Flag>{}, f));
  return set;
}

FlagSet Command::InheritedFlags() const {
  FlagSet local = LocalFlags();
  FlagSet set;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_.Sorted()) {
      // A flag redefined on this command is left out here because it is already listed among the
      // local ones.
      if (local.Lookup(f->name) == nullptr)
        set.Add(std::shared_ptr<Flag>(std::shared_ptr<Flag>{}, f));
    }
  }
  return set;
}

// Searches in the same order as MergedFlags, so a getter reads the very flag that parsing stored
// into.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = local_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

// An unknown name is ignored. Marking an inherited flag affects every command that shares it,
// because they share one Flag object.
void Command::MarkFlagRequired(std::string_view name) {
  if (Flag* f = LookupFlag(name)) f->required = true;
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f != nullptr && f->changed;
}

namespace {

// The type is checked before std::get, which would throw on a mismatch; callers get an error
// instead.
template <class T>
common::Result<T> GetAs(const Command& cmd, std::string_view name, FlagType type,
                        std::string_view type_name) {
  const Flag* f = cmd.LookupFlag(name);
  if (f == nullptr) return Error("flag accessed but not defined: " + std::string(name));
  if (f->type != type) {
    return Error("trying to get " + std::string(type_name) + " value of flag " + f->name +
                 " of another type");
  }
  return std::get<T>(f->value);
}

}  // namespace

common::Result<bool> Command::GetBool(std::string_view name) const {
  return GetAs<bool>(*this, name, FlagType::kBool, "bool");
}
common::Result<std::string> Command::GetString(std::string_view name) const {
  return GetAs<std::string>(*this, name, FlagType::kString, "string");
}
common::Result<std::int64_t> Command::GetInt(std::string_view name) const {
  return GetAs<std::int64_t>(*this, name, FlagType::kInt, "int");
}
common::Result<std::vector<std::string>> Command::GetStringSlice(std::string_view name) const {
  return GetAs<std::vector<std::string>>(*this, name, FlagType::kStringSlice, "stringSlice");
}

// The child must not be null. The returned reference survives later additions, since the vector
// holds pointers and growing it does not move the command. The longest name is tracked here for
// NamePadding.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  max_name_len_ = std::max(max_name_len_, child->Name().size());
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::SetHelpCommand(std::unique_ptr<Command> help) { custom_help_ = std::move(help); }

// Only the addresses are kept, so both streams must outlive the command. Descendants without
// streams of their own use them too.
void Command::SetOutput(std::ostream& out, std::ostream& err) {
  out_ = &out;
  err_ = &err;
}

std::ostream& Command::Out() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::Err() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

// Sorts a copy by name for listings; children_ keeps the order of addition, which FindNext and the
// recursive walks use.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::IsAvailable() const {
  if (hidden) return false;
  // The help command does not count as available. Otherwise its mere presence would make a parent
  // look as if it had usable subcommands.
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

// True for a command that exists only for its text: neither it nor anything below it can run or is
// hidden. With no children, all_of is true, so a childless command that cannot run qualifies.
bool Command::IsAdditionalHelpTopic() const {
  if (Runnable() || hidden) return false;
  return std::all_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAdditionalHelpTopic(); });
}

// The width comes from the parent, so siblings share one column.
std::size_t Command::NamePadding() const {
  if (parent_ == nullptr || parent_->max_name_len_ < kMinNamePadding) return kMinNamePadding;
  return parent_->max_name_len_;
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use : parent_->CommandPath() + " " + use;
  // A use line that already places "[flags]" itself is not given a second one.
  if (MergedFlags().HasAvailable() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

// The nearest filter on the way up is applied alone; filters are not chained.
std::string Command::FilterListing(const std::string& listing) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->usage_filter_) return c->usage_filter_(listing);
  }
  return listing;
}

std::string Command::UsageString() const {
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  const bool subs = HasAvailableSubCommands();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (subs) {
    s += "\n\nAvailable Commands:";
    for (const Command* c : Commands()) {
      // IsAvailable excludes the help command, so it is let in by name.
      if (c->IsAvailable() || c->Name() == "help") {
        s += "\n  " + RightPad(c->Name(), c->NamePadding()) + " " + c->short_text;
      }
    }
  }
  if (FlagSet local = LocalFlags(); local.HasAvailable()) {
    s += "\n\nFlags:\n" + TrimTrailingSpace(FilterListing(local.Usages()));
  }
  if (FlagSet inherited = InheritedFlags(); inherited.HasAvailable()) {
    s += "\n\nGlobal Flags:\n" + TrimTrailingSpace(FilterListing(inherited.Usages()));
  }
  std::vector<const Command*> topics;
  std::size_t path_pad = kMinNamePadding;
  for (const Command* c : Commands()) {
    if (c->IsAdditionalHelpTopic()) topics.push_back(c);
    // Measured over all children, not just the topics, so the column may be wider than the longest
    // topic needs.
    path_pad = std::max(path_pad, c->CommandPath().size());
  }
  if (!topics.empty()) {
    s += "\n\nAdditional help topics:";
    for (const Command* c : topics) {
      s += "\n  " + RightPad(c->CommandPath(), path_pad) + " " + c->short_text;
    }
  }
  if (subs) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::HelpString() const {
  std::string s;
  const std::string& text = long_text.empty() ? short_text : long_text;
  if (!text.empty()) s = TrimTrailingSpace(text) + "\n\n";
  // A pure help topic has nothing to run and no children, so only its text is shown.
  if (Runnable() || !children_.empty()) s += UsageString();
  return s;
}

// Walks the whole subtree. The flag goes into local_, which children do not inherit, so each gets
// one worded with its own name unless it already sees a "help" flag.
void Command::InitHelpFlag() {
  if (LookupFlag("help") == nullptr) {
    // If "h" is already in use among the visible flags, the help flag has only its long form.
    std::string shorthand = MergedFlags().LookupShort("h") == nullptr ? "h" : "";
    local_.Bool("help", shorthand, false, "help for " + Name());
  }
  for (auto& c : children_) c->InitHelpFlag();
}

// Repeated calls are harmless, as the second finds the flag. It must run before MergedFlags is
// taken or usage is built, or the flag is missing from them.
void Command::InitVersionFlag() {
  if (version.empty() || LookupFlag("version") != nullptr) return;
  std::string shorthand = MergedFlags().LookupShort("v") == nullptr ? "v" : "";
  local_.Bool("version", shorthand, false, "version for " + Name());
}

void Command::InitHelpCommand() {
  // A command without children needs no help command, and the second test keeps repeated Execute
  // calls from adding another.
  if (children_.empty() || help_command_ != nullptr) return;
  std::unique_ptr<Command> help = std::move(custom_help_);
  if (!help) {
    help = std::make_unique<Command>("help [command]");
    help->short_text = "Help about any command";
    help->long_text = "Help provides help for any command in the application.\nSimply type " +
                      Name() + " help [path to command] for full details.";
    help->run = [](Command& self, const Args& args) -> Status {
      Command& root = self.Root();
      // Only an unknown word at the root fails. With words that stop matching lower down, help is
      // shown for the deepest command reached.
      auto found = root.Find(args);
      if (!found) {
        std::string topics;
        for (const auto& a : args) topics += (topics.empty() ? "`" : " `") + a + "`";
        self.Err() << "Unknown help topic [" << topics << "]\n" << root.UsageString();
        // An unknown topic is reported on the error stream but still counts as success.
        return {};
      }
      found->cmd->InitVersionFlag();
      found->cmd->Out() << found->cmd->HelpString();
      return {};
    };
  }
  // Becomes an ordinary child, so Find reaches it by name; the kept pointer is what IsAvailable
  // compares with.
  help_command_ = &AddCommand(std::move(help));
}

Command* Command::FindNext(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::string Command::Suggestions(std::string_view typed) const {
  std::string out;
  for (const Command* c : Commands()) {
    if (!c->IsAvailable()) continue;
    const std::string name = c->Name();
    const std::string lower_name = common::ToLower(name);
    const std::string lower_typed = common::ToLower(typed);
    // Offers names within two edits or starting with what was typed, ignoring case, so "rem"
    // suggests "remote" despite being three edits away.
    if (Levenshtein(lower_typed, lower_name) <= 2 || lower_name.rfind(lower_typed, 0) == 0) {
      out += "\t" + name + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

common::Result<Command::Found> Command::Find(const Args& args) {
  Command* cmd = this;
  Args rest = args;
  for (;;) {
    // Rebuilt at each level, because a subcommand's own flags change which words are values. With
    // a bool flag --dry, {"--dry", "remote", "add", "x"} descends to "add" and leaves {"--dry",
    // "x"} for Run.
    FlagSet flags = cmd->MergedFlags();
    Args words = StripFlags(rest, flags);
    if (words.empty()) break;
    Command* next = cmd->FindNext(words[0]);
    if (next == nullptr) break;
    rest = MinusFirst(rest, words[0], flags);
    cmd = next;
  }
  // Only the root refuses unknown words; other commands take them as arguments.
  if (cmd->parent_ == nullptr && !cmd->children_.empty()) {
    Args words = StripFlags(rest, cmd->MergedFlags());
    if (!words.empty()) {
      return Error("unknown command " + common::Quote(words[0]) + " for " +
                   common::Quote(cmd->CommandPath()) + Suggestions(words[0]));
    }
  }
  return Found{cmd, rest};
}

Status Command::Run(const Args& args) {
  InitVersionFlag();
  FlagSet flags = MergedFlags();
  auto positional = flags.Parse(args);
  if (!positional) return positional.error();
  // Tested before the hooks and the required flags, so help works on an otherwise incomplete
  // command line.
  if (auto h = GetBool("help"); h.ok() && *h) return ErrHelp();
  if (!version.empty()) {
    if (auto v = GetBool("version"); v.ok() && *v) {
      Out() << Name() << " version " << version << "\n";
      return {};
    }
  }
  if (!Runnable()) return ErrHelp();
  // Only the nearest persistent hook runs, this command's own first; it receives the command being
  // run, not the one that defines it.
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->persistent_pre_run) {
      if (auto st = p->persistent_pre_run(*this, *positional); !st) return st;
      break;
    }
  }
  if (pre_run) {
    if (auto st = pre_run(*this, *positional); !st) return st;
  }
  // Checked after the hooks, so a flag they mark as changed counts as set. Names are collected in
  // sorted order and joined as "a", "b", so one error reports them all.
  std::string missing;
  for (const Flag* f : flags.Sorted()) {
    if (f->required && !f->changed) missing += (missing.empty() ? "" : "\", \"") + f->name;
  }
  if (!missing.empty()) return Error("required flag(s) \"" + missing + "\" not set");
  return run(*this, *positional);
}

Status Command::Execute(const Args& args) {
  // The help command must be added before the help flags, so that it receives one too, and both
  // must exist before Find sorts flags from words.
  InitHelpCommand();
  InitHelpFlag();
  auto found = Find(args);
  if (!found) {
    // A command that was not found gets a short pointer to --help instead of the full usage.
    Err() << "Error: " << found.error().Text() << "\n"
          << "Run '" << CommandPath() << " --help' for usage.\n";
    return found.error();
  }
  Command& cmd = *found->cmd;
  Status st = cmd.Run(found->args);
  if (st.ok()) return st;
  if (st.error().Is(ErrHelp())) {
    cmd.Out() << cmd.HelpString();
    return {};
  }
  // The command chose its exit code, so nothing is printed and the caller reads the code from the
  // status.
  if (ExitStatusOf(st.error()) != nullptr) return st;
  Err() << "Error: " << st.error().Text() << "\n" << cmd.UsageString() << "\n";
  return st;
}

}  // namespace platform::cmdline

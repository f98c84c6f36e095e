// The subcommand framework with arbitrary argument vectors (NUL-separated)
// over a tree shaped like the access tool's: persistent and local flags of
// every type, a hidden help command, pre-run hooks. Nothing throws; an
// action that runs reads each of its flags with its own type, and its
// positional arguments are words of the command line.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/cmdline/command.hpp"

namespace {

using platform::cmdline::Args;
using platform::cmdline::Command;

// One entry for each action that ran. The arguments are copied, so they can still be compared with
// the command line after Execute has returned.
struct Ran {
  std::string name;
  Args args;
};

// Builds the tree and hands over its ownership. The actions keep a reference to `ran`, so the
// vector must outlive the returned root.
std::unique_ptr<Command> Tree(std::vector<Ran>& ran) {
  auto root = std::make_unique<Command>("corvane-access");
  root->short_text = "corvane-access";
  root->version = "1.0.0";
  root->Flags().Bool("help", "h", false, "Show this screen.");
  root->Flags().Bool("version", "V", false, "Show version.");
  auto& pf = root->PersistentFlags();
  pf.Bool("debug", "d", false, "Enable debug logging.");
  pf.String("token-file", "t", "/nonexistent/token", "Location of the token file.");
  pf.Int("retries", "", 3, "How often to retry.");
  pf.StringSlice("header", "H", {}, "Extra headers.");
  auto nohelp = std::make_unique<Command>("no-help");
  nohelp->hidden = true;
  root->SetHelpCommand(std::move(nohelp));
  // The debug flag belongs to the root, so reading it here shows that the command passed to the
  // hook can reach it.
  root->persistent_pre_run = [](Command& cmd, const Args&) {
    FUZZ_CHECK(cmd.GetBool("debug").ok());
    return common::Status{};
  };

  // The shared last step of the actions: the root's persistent flags must be readable from a
  // subcommand, and reading a string flag as an integer must give an error rather than a value.
  const auto record = [&ran](Command& cmd, const Args& args) {
    FUZZ_CHECK(cmd.GetBool("debug").ok() && cmd.GetString("token-file").ok());
    FUZZ_CHECK(cmd.GetInt("retries").ok() && cmd.GetStringSlice("header").ok());
    FUZZ_CHECK(!cmd.GetInt("token-file").ok());
    ran.push_back({cmd.Name(), args});
    return common::Status{};
  };

  auto login = std::make_unique<Command>("login [<username>]");
  login->short_text = "Login to generate a token";
  login->Flags().String("username", "", "", "The username to login (optional)");
  login->Flags().String("lifetime", "l", "1h", "Token lifetime.");
  login->Flags().Bool("print", "", false, "Print instead of saving.");
  login->persistent_pre_run = [](Command& cmd, const Args& args) {
    if (args.size() > 1) return common::Status(common::Error("too many arguments"));
    FUZZ_CHECK(cmd.GetString("lifetime").ok());
    return common::Status{};
  };
  // `record` is captured by value because the local lambda is gone once Tree returns; only the
  // vector behind it is still held by reference.
  login->run = [record](Command& cmd, const Args& args) {
    FUZZ_CHECK(cmd.GetString("username").ok() && cmd.GetBool("print").ok());
    return record(cmd, args);
  };
  root->AddCommand(std::move(login));

  auto show = std::make_unique<Command>("show");
  show->run = record;
  root->AddCommand(std::move(show));

  auto del = std::make_unique<Command>("delete-token-file");
  del->Flags().Bool("force", "f", false, "Delete an invalid token file");
  del->Flags().String("reason", "", "", "Why.");
  del->MarkFlagRequired("reason");
  // The framework has to refuse a command line without the required flag before it gets here, or
  // this check fails.
  del->run = [record](Command& cmd, const Args& args) {
    FUZZ_CHECK(cmd.Changed("reason"));
    return record(cmd, args);
  };
  root->AddCommand(std::move(del));

  // One level deeper than the others: `config get` must find the root's flags through two parents.
  auto group = std::make_unique<Command>("config");
  auto get = std::make_unique<Command>("get <key>");
  get->run = record;
  group->AddCommand(std::move(get));
  root->AddCommand(std::move(group));
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::AsText(data, size);
  Args args;
  // An empty piece is kept as an argument: "show", NUL, "-d" gives two words, and "show" with a
  // trailing NUL gives "show" and "". Empty input gives no arguments at all.
  for (std::size_t start = 0; !text.empty() && start <= text.size();) {
    const auto end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) break;
    start = end + 1;
  }

  // Declared before the tree, so it is destroyed after the actions that refer to it.
  std::vector<Ran> ran;
  auto root = Tree(ran);
  std::ostringstream out;
  std::ostringstream err;
  root->SetOutput(out, err);
  try {
    (void)root->Execute(args);
    for (auto* cmd : root->Commands()) (void)cmd->HelpString();
  } catch (...) {
    FUZZ_FAIL("the framework reports errors as values");
  }
  // One command line may run one action at most; a parse error or a help request may leave none.
  FUZZ_CHECK(ran.size() <= 1);
  for (const auto& r : ran) {
    for (const auto& a : r.args) {
      FUZZ_CHECK(std::find(args.begin(), args.end(), a) != args.end());
    }
  }
  return 0;
}

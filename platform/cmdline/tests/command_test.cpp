/*
 * Runs command lines against a small command tree and checks the returned status, the text on the
 * output and error streams, and the order in which hooks ran. A fixture builds the tree, and its
 * hooks append to one shared log, so a missing entry shows where a run stopped. Many expectations
 * are exact text, so a change in wording, padding or blank lines fails here. Neither the streams
 * nor the log are cleared between runs, so a second run on the same fixture adds to what the first
 * one left.
 */
#include "platform/cmdline/command.hpp"
#include "testsupport/matchers.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::cmdline {
namespace {

using testsupport::HasErrorText;

using common::Error;
using common::Status;

// A small tool: a root with persistent flags, a runnable command with
// required flags and examples, a group command and a hidden one.
struct Tool {
  Command root{"tool"};
  // Borrowed pointers into the tree: the commands are moved into their parents, and these stay
  // valid only as long as root does.
  Command* init = nullptr;
  Command* group = nullptr;
  Command* leaf = nullptr;
  std::ostringstream out, err;
  std::vector<std::string> calls;
  Args seen_args;

  // The hooks capture this, so a Tool has to stay where it was built; in a moved one they would
  // still write to the log of the old object.
  Tool() {
    root.short_text = "A tool for tests";
    root.SetOutput(out, err);
    // The backquoted word names the value in the help text: this flag is listed as "--config
    // Path", and the description is printed without the quotes.
    root.PersistentFlags().String("config", "c", "", "`Path` to config");
    root.PersistentFlags().Bool("debug", "d", false, "Enable debug logging.");
    // The logged name is that of the command being run, not of the root that holds the hook:
    // running init logs "root-pre:init".
    root.persistent_pre_run = [this](Command& cmd, const Args&) -> Status {
      calls.push_back("root-pre:" + cmd.Name());
      return {};
    };

    auto i = std::make_unique<Command>("init");
    i->short_text = "Initialize things";
    i->long_text = "Initialize things with care.";
    i->example = "  tool init --bundle b.gz\n  tool init --bundle b.gz --dns-names a,b";
    i->Flags().String("bundle", "b", "", "The bundle to use");
    i->Flags().String("key", "", "", "Path to key");
    i->Flags().Int("port", "p", 8443, "The port");
    i->Flags().StringSlice("dns-names", "", {}, "Extra DNS names (comma-separated)");
    i->MarkFlagRequired("bundle");
    i->MarkFlagRequired("key");
    i->pre_run = [this](Command&, const Args&) -> Status {
      calls.push_back("init-pre");
      return {};
    };
    i->run = [this](Command& cmd, const Args& args) -> Status {
      calls.push_back("init-run");
      seen_args = args;
      auto port = cmd.GetInt("port");
      // The port picks the outcome: 1 fails with a plain error, 2 with exit status 3, and anything
      // else, such as the default 8443, succeeds.
      if (*port == 1) return Error("port one is taken");
      if (*port == 2) return ExitWith(3);
      return {};
    };
    init = &root.AddCommand(std::move(i));

    auto g = std::make_unique<Command>("pki");
    g->short_text = "Manage certificates";
    group = &root.AddCommand(std::move(g));
    auto l = std::make_unique<Command>("renew");
    l->short_text = "Renew certificates";
    l->Flags().Bool("force", "", false, "Replace custom certificates");
    // This hook takes the place of the root's one for renew, and its error keeps run from being
    // reached.
    l->persistent_pre_run = [this](Command&, const Args&) -> Status {
      calls.push_back("renew-pre");
      return Error("refused by pre-run");
    };
    l->run = [this](Command&, const Args&) -> Status {
      calls.push_back("renew-run");
      return {};
    };
    leaf = &group->AddCommand(std::move(l));

    auto h = std::make_unique<Command>("secret");
    h->hidden = true;
    h->run = [](Command&, const Args&) -> Status { return {}; };
    root.AddCommand(std::move(h));
  }

  Status Run(const Args& args) { return root.Execute(args); }
};

// The root has no run of its own, so an empty command line prints its help, succeeds and calls no
// hook. The help command and the -h flag are listed although the fixture declares neither, while
// the hidden command is left out.
TEST(CommandHelp, RootHelpLayout) {
  Tool t;
  ASSERT_THAT(t.Run({}), testsupport::IsOk());
  EXPECT_EQ(t.out.str(),
            "A tool for tests\n"
            "\n"
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  help        Help about any command\n"
            "  init        Initialize things\n"
            "  pki         Manage certificates\n"
            "\n"
            "Flags:\n"
            "  -c, --config Path   Path to config\n"
            "  -d, --debug         Enable debug logging.\n"
            "  -h, --help          help for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  EXPECT_EQ(t.err.str(), "");
  EXPECT_TRUE(t.calls.empty());
}

TEST(CommandHelp, CommandHelpWithExamplesAndGlobalFlags) {
  // Each flag section is aligned by its own longest entry: "--dns-names strings" sets the column
  // under Flags, the shorter "--config Path" the one under Global Flags. Only the port shows a
  // default, as the others are empty.
  const std::string expected =
      "Initialize things with care.\n"
      "\n"
      "Usage:\n"
      "  tool init [flags]\n"
      "\n"
      "Examples:\n"
      "  tool init --bundle b.gz\n"
      "  tool init --bundle b.gz --dns-names a,b\n"
      "\n"
      "Flags:\n"
      "  -b, --bundle string       The bundle to use\n"
      "      --dns-names strings   Extra DNS names (comma-separated)\n"
      "  -h, --help                help for init\n"
      "      --key string          Path to key\n"
      "  -p, --port int            The port (default 8443)\n"
      "\n"
      "Global Flags:\n"
      "  -c, --config Path   Path to config\n"
      "  -d, --debug         Enable debug logging.\n";
  // The three spellings must give the same text. None of them sets bundle or key, so asking for
  // help must not trip over the required flags.
  for (const Args& args : {Args{"init", "--help"}, Args{"-h", "init"}, Args{"help", "init"}}) {
    Tool t;
    ASSERT_THAT(t.Run(args), testsupport::IsOk());
    EXPECT_EQ(t.out.str(), expected) << args[0];
    // Two logs are accepted: an empty one, or the root's hook called for a command named help.
    // Hooks of init itself must not appear, since its help is shown without running it.
    EXPECT_TRUE(t.calls.empty() || t.calls == std::vector<std::string>{"root-pre:help"});
  }
}

// A group without a run of its own answers with its help and succeeds. Flags inherited from the
// root move to the Global Flags section, and the closing hint carries the full path "tool pki".
TEST(CommandHelp, GroupWithoutSubcommandShowsHelp) {
  Tool t;
  ASSERT_THAT(t.Run({"pki"}), testsupport::IsOk());
  EXPECT_EQ(t.out.str(),
            "Manage certificates\n"
            "\n"
            "Usage:\n"
            "  tool pki [command]\n"
            "\n"
            "Available Commands:\n"
            "  renew       Renew certificates\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for pki\n"
            "\n"
            "Global Flags:\n"
            "  -c, --config Path   Path to config\n"
            "  -d, --debug         Enable debug logging.\n"
            "\n"
            "Use \"tool pki [command] --help\" for more information about a command.\n");
}

TEST(CommandRun, FlagsBeforeAndAfterTheCommandName) {
  Tool t;
  // "f.json" has to be taken as the value of -c; otherwise it would be looked up as the command
  // name. What is left after init and its flags, "x" and "y", reaches run in order.
  ASSERT_THAT(t.Run({"-c", "f.json", "init", "x", "--bundle=b", "--key", "k", "-p", "9", "y"}),
              testsupport::IsOk())
      << t.err.str();
  EXPECT_EQ(t.calls, (std::vector<std::string>{"root-pre:init", "init-pre", "init-run"}));
  EXPECT_EQ(t.seen_args, (Args{"x", "y"}));
  // The flag is declared on the root and was given before the command name, yet it is read through
  // init.
  EXPECT_EQ(*t.init->GetString("config"), "f.json");
  EXPECT_TRUE(t.init->Changed("config"));
  EXPECT_TRUE(t.init->Changed("port"));
  // Changed tells whether a flag was given, not what it holds, so an untouched flag reports false.
  EXPECT_FALSE(t.init->Changed("dns-names"));
}

TEST(CommandRun, MissingRequiredFlagsNamedTogetherAfterHooks) {
  Tool t;
  Status st = t.Run({"init", "--port", "3"});
  ASSERT_THAT(st, HasErrorText("required flag(s) \"bundle\", \"key\" not set"));
  // Both hooks have run but init-run is absent: required flags are checked after the hooks and
  // before run. A hook therefore cannot count on a required flag being set.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"root-pre:init", "init-pre"}));
  EXPECT_EQ(t.err.str().substr(0, t.err.str().find('\n')),
            "Error: required flag(s) \"bundle\", \"key\" not set");
  // The command's usage follows the error line, then an empty line.
  EXPECT_NE(t.err.str().find("\nUsage:\n  tool init [flags]\n"), std::string::npos);
  // The first newline ends the usage text, the second is the empty line after it.
  EXPECT_EQ(t.err.str().substr(t.err.str().size() - 2), "\n\n");
  EXPECT_EQ(t.out.str(), "");
}

TEST(CommandRun, RunErrorIsPrintedWithUsage) {
  Tool t;
  Status st = t.Run({"init", "-b", "b", "--key", "k", "-p", "1"});
  ASSERT_FALSE(st.ok());
  // An error from run gets the same layout as a missing flag: the error line, the command's usage,
  // then an empty line.
  EXPECT_EQ(t.err.str(), "Error: port one is taken\n" + t.init->UsageString() + "\n");
}

TEST(CommandRun, ExitStatusPassesSilently) {
  // The command reported the failure itself; the status reaches the caller,
  // also through a wrapping error.
  Tool t;
  Status st = t.Run({"init", "-b", "b", "--key", "k", "-p", "2"});
  ASSERT_FALSE(st.ok());
  ASSERT_NE(ExitStatusOf(st.error()), nullptr);
  EXPECT_EQ(ExitStatusOf(st.error())->code, 3);
  // The status is still found under the added context, so callers may wrap an error without losing
  // the exit code.
  EXPECT_EQ(ExitStatusOf(common::Wrap("login", st.error()))->code, 3);
  // Null is how a caller tells an ordinary error from one that carries an exit code.
  EXPECT_EQ(ExitStatusOf(Error("plain")), nullptr);
  EXPECT_EQ(t.err.str(), "");
  EXPECT_EQ(t.out.str(), "");
}

TEST(CommandRun, NearestPersistentPreRunOnly) {
  Tool t;
  Status st = t.Run({"pki", "renew"});
  ASSERT_THAT(st, HasErrorText("refused by pre-run"));
  // The absent "root-pre" entry shows that persistent hooks are not chained: the one closest to
  // the command replaces those above it. A hook added to a subcommand thus switches off the root's
  // for that command.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"renew-pre"}));
}

TEST(CommandRun, UnknownCommandAndFlag) {
  {
    Tool t;
    // Two swapped letters are close enough to init to bring up the suggestion.
    Status st = t.Run({"inti"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(t.err.str(),
              "Error: unknown command \"inti\" for \"tool\"\n\nDid you mean this?\n\tinit\n\n"
              "Run 'tool --help' for usage.\n");
  }
  {
    Tool t;
    // One letter away from the hidden command; the expected text offers no suggestion for it.
    Status st = t.Run({"secrets"});
    ASSERT_THAT(st, HasErrorText("unknown command \"secrets\" for \"tool\""));
  }
  {
    Tool t;
    Status st = t.Run({"init", "--bogus"});
    ASSERT_THAT(st, HasErrorText("unknown flag: --bogus"));
    // 29 is the length of the whole first line, its newline included; the usage that follows is
    // not compared.
    EXPECT_EQ(t.err.str().substr(0, 29), "Error: unknown flag: --bogus\n");
    // Flags are parsed before any hook is called, so a bad one leaves the log empty.
    EXPECT_TRUE(t.calls.empty());
  }
  {
    Tool t;  // a nested command takes unknown words as arguments
    ASSERT_THAT(t.Run({"pki", "nothing"}), testsupport::IsOk());
    EXPECT_EQ(t.out.str().substr(0, 20), "Manage certificates\n");
  }
}

TEST(CommandRun, HiddenCommandRunsButIsNotListed) {
  Tool t;
  ASSERT_THAT(t.Run({"secret"}), testsupport::IsOk());
  // The output of both runs collects in one stream, so the search below covers the command's own
  // run as well as the listing.
  ASSERT_THAT(t.Run({"--help"}), testsupport::IsOk());
  EXPECT_EQ(t.out.str().find("secret"), std::string::npos);
}

TEST(CommandRun, VersionFlagOnRootOnly) {
  Tool t;
  t.root.version = "1.2.3";
  // The test declares its own version flag with -V. As a persistent flag it is accepted after init
  // too, but there it must not print the version: init has to run as usual.
  t.root.PersistentFlags().Bool("version", "V", false, "version for tool");
  ASSERT_THAT(t.Run({"-V"}), testsupport::IsOk());
  EXPECT_EQ(t.out.str(), "tool version 1.2.3\n");
  EXPECT_TRUE(t.calls.empty());
  ASSERT_THAT(t.Run({"init", "-V", "-b", "b", "--key", "k"}), testsupport::IsOk());
  EXPECT_EQ(t.calls.back(), "init-run");
}

TEST(CommandRun, DefaultVersionFlag) {
  Tool t;
  t.root.version = "9";
  ASSERT_THAT(t.Run({"--help"}), testsupport::IsOk());
  // Setting version is enough to get a flag with the short form -v, though none was declared here.
  EXPECT_NE(t.out.str().find("  -v, --version       version for tool\n"), std::string::npos)
      << t.out.str();
  // A new fixture is needed because the stream of t still holds the help text and the comparison
  // below is exact.
  Tool u;
  u.root.version = "9";
  ASSERT_THAT(u.Run({"--version"}), testsupport::IsOk());
  EXPECT_EQ(u.out.str(), "tool version 9\n");
}

TEST(CommandRun, CustomHiddenHelpCommandMakesHelpUnknown) {
  Tool t;
  auto nohelp = std::make_unique<Command>("no-help");
  nohelp->hidden = true;
  // The replacement takes the place of the built-in help command, so the word help becomes
  // unknown. The --help flag is separate from it and keeps working, as the second half shows.
  t.root.SetHelpCommand(std::move(nohelp));
  Status st = t.Run({"help"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(t.err.str(),
            "Error: unknown command \"help\" for \"tool\"\nRun 'tool --help' for usage.\n");
  Tool u;
  auto hidden_help = std::make_unique<Command>("no-help");
  hidden_help->hidden = true;
  u.root.SetHelpCommand(std::move(hidden_help));
  ASSERT_THAT(u.Run({"--help"}), testsupport::IsOk());
  EXPECT_EQ(u.out.str().find("Help about any command"), std::string::npos);
  EXPECT_EQ(u.out.str().find("no-help"), std::string::npos);
}

TEST(CommandUsage, FilterRewritesEveryListing) {
  Tool t;
  t.root.SetUsageFilter([](std::string listing) {
    // Both pairs hold plain character pointers, hence the string_view to get the length of the
    // text being replaced.
    for (auto [from, to] : {std::pair{"--bundle string", "--bundle=<string>"},
                            std::pair{"--config Path", "--config=<Path>"}}) {
      if (auto at = listing.find(from); at != std::string::npos) {
        listing.replace(at, std::string_view(from).size(), to);
      }
    }
    return listing;
  });
  ASSERT_THAT(t.Run({"init", "-h"}), testsupport::IsOk());
  // The filter works on text that is already aligned: the seven spaces after the entry stay,
  // although it grew from 15 to 17 characters. A filter that changes lengths therefore shifts its
  // own line.
  EXPECT_NE(t.out.str().find("  -b, --bundle=<string>       The bundle"), std::string::npos);
  EXPECT_NE(t.out.str().find("  -c, --config=<Path>   Path to config\n"), std::string::npos);
}

}  // namespace
}  // namespace platform::cmdline

/*
 * Checks how Scope turns the --nodes, --query and --node-group flags into the scope document of a
 * request, and how it puts that document into a request body. ScopeOf parses a real command line,
 * calls set_scope and returns either the document or the validation message, so one table can hold
 * both kinds of result. Exactly one of the three flags must be given.
 */
#include "quorvant_client/scope.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optera/optera.hpp"
#include "quorvant_client/configuration.hpp"
#include "testsupport/temp_dir.hpp"

namespace DeployerClient {
namespace {

struct Flags {
  std::string nodes;
  std::string query;
  std::string node_group;
};

// The scope document, or the validation message.
std::string ScopeOf(const Flags& flags) {
  Optera::Optera parser;
  parser.defineGlobalFlag<std::string>("n nodes", "", "");
  parser.defineGlobalFlag<std::string>("q query", "", "");
  parser.defineGlobalFlag<std::string>("node-group", "", "");
  std::vector<const char*> argv = {"corvane"};
  for (const auto& [name, value] :
       {std::pair{"--nodes", &flags.nodes}, std::pair{"--query", &flags.query},
        std::pair{"--node-group", &flags.node_group}}) {
    // An empty value means the flag is not passed at all. The pairs hold pointers to the strings
    // in flags because argv keeps their c_str() pointers until parse runs after the loop.
    if (!value->empty()) {
      argv.push_back(name);
      argv.push_back(value->c_str());
    }
  }
  EXPECT_EQ(parser.parse(static_cast<int>(argv.size()), argv.data()), Optera::ParseResult::Success);
  Scope scope;
  try {
    scope.set_scope(parser, Configuration());
  } catch (const Optera::flag_validation_error& e) {
    return e.what();
  }
  return scope.document().toString();
}

TEST(ScopeTest, TargetCombinations) {
  testsupport::TempDir dir;
  // Mixed line ends and an empty last line, none of which may show up in the node names.
  const auto nodes_file = dir.Write("nodes", "web1\r\nweb2\n\n");
  const std::string multiple = "Validation Error: Found multiple targets `";
  const std::string multiple_end =
      "`. Specify a single target with --nodes, --query, or --node-group.";
  struct Case {
    Flags flags;
    std::string expected;
  };
  // Node lists are split at commas, trimmed and freed of empty entries, but duplicates stay. " , "
  // counts as a given flag and yields an empty list, not the error about no targets. A query that
  // parses as JSON is stored as JSON, any other as a string. "@" reads a file for nodes but is
  // kept literally for a node group. In the message about multiple targets, query and group are
  // quoted for a shell, so x'y becomes 'x'\''y'.
  const std::vector<Case> cases = {
      {{"web1, web2,,db1", "", ""}, R"({"nodes":["web1","web2","db1"]})"},
      {{",web1,", "", ""}, R"({"nodes":["web1"]})"},
      {{" , ", "", ""}, R"({"nodes":[]})"},
      {{"web1,web1", "", ""}, R"({"nodes":["web1","web1"]})"},
      {{"@" + nodes_file.string(), "", ""}, R"({"nodes":["web1","web2"]})"},
      {{"", R"(["=","name","a"])", ""}, R"({"query":["=","name","a"]})"},
      {{"", "nodes[certname] { }", ""}, R"({"query":"nodes[certname] { }"})"},
      {{"", "", "@g1"}, R"({"node_group":"@g1"})"},
      {{"web1", "", "g1"}, multiple + "--nodes web1 --node-group 'g1'" + multiple_end},
      {{"a", "x'y", "g'"},
       multiple + "--nodes a --query 'x'\\''y' --node-group 'g'\\'''" + multiple_end},
      {{"", "", ""},
       "Validation Error: Found no targets. Specify a single target with --nodes, --query, or "
       "--node-group."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScopeOf(c.flags), c.expected)
        << c.flags.nodes << "|" << c.flags.query << "|" << c.flags.node_group;
  }
}

// The old "scope" value is replaced whatever its type, here the number 1, and the other members
// stay as they were. A body that is not an object cannot take a member and throws.
TEST(ScopeTest, SetBodyAddsOrReplacesTheScopeMember) {
  Optera::Optera parser;
  parser.defineGlobalFlag<std::string>("nodes", "", "");
  parser.defineGlobalFlag<std::string>("query", "", "");
  parser.defineGlobalFlag<std::string>("node-group", "", "");
  const char* argv[] = {"corvane", "--node-group", "g"};
  ASSERT_EQ(parser.parse(3, argv), Optera::ParseResult::Success);
  Scope scope;
  scope.set_scope(parser, Configuration());
  brakel::json_container::JsonContainer body(R"({"noop":false,"scope":1,"task":"t"})");
  scope.set_body(body);
  EXPECT_EQ(body.toString(), R"({"noop":false,"scope":{"node_group":"g"},"task":"t"})");
  brakel::json_container::JsonContainer not_object("[]");
  EXPECT_THROW(scope.set_body(not_object), brakel::json_container::data_key_error);
}

}  // namespace
}  // namespace DeployerClient

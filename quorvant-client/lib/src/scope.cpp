/*
 * Turns the target options into the scope of a request and insists on exactly one of them.
 * set_scope collects every target given, both as a scope member and as text for an error message,
 * and then checks the count. set_body copies the result into a request body, so it belongs after a
 * set_scope that did not throw.
 */
#include "quorvant_client/scope.hpp"

#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/regex.hpp>

#include "brakel/locale.hpp"
#include "optera/optera.hpp"
#include "quorvant_client/util.hpp"

namespace DeployerClient {
namespace {

std::vector<std::string> split_nodes(const std::string& value) {
  static const boost::regex separators("[[:space:],]+");
  std::vector<std::string> names;
  // The -1 selects the pieces between the separators instead of the separators themselves, so "a,
  // b" gives "a" and "b".
  boost::sregex_token_iterator it(value.begin(), value.end(), separators, -1);
  for (boost::sregex_token_iterator end; it != end; ++it) {
    // A leading separator produces an empty first piece, which must not become a node name.
    if (it->length() > 0) {
      names.push_back(it->str());
    }
  }
  return names;
}

}  // namespace

void Scope::set_scope(const Optera::Optera& parser, const Configuration& /*configuration*/) {
  // Read through file_argument, unlike the node group, which is taken from the flag as it stands.
  const std::string nodes = Util::file_argument(parser, "nodes");
  const std::string query = Util::file_argument(parser, "query");
  const std::string node_group = parser.getFlagValue<std::string>("node-group");

  std::vector<std::string> targets;
  if (!nodes.empty()) {
    targets.push_back("--nodes " + nodes);
    scope_.set("nodes", split_nodes(nodes));
  }
  if (!query.empty()) {
    targets.push_back("--query " + Util::escape_command(query));
    // A query that parses as JSON is sent as structured data; one that does not is kept as a plain
    // string, so both forms of query are accepted.
    try {
      scope_.set("query", brakel::json_container::JsonContainer(query));
    } catch (const brakel::json_container::data_parse_error&) {
      scope_.set("query", query);
    }
  }
  if (!node_group.empty()) {
    targets.push_back("--node-group " + Util::escape_command(node_group));
    scope_.set("node_group", node_group);
  }
  // Every target is collected before this test so that the message can quote them all, such as
  // "--nodes a --node-group b". The scope has been filled by then and must not be used after the
  // throw.
  if (targets.size() > 1) {
    throw Optera::flag_validation_error(brakel::locale::format(
        "Validation Error: Found multiple targets `{1}`. Specify a single target with --nodes, "
        "--query, or --node-group.",
        boost::algorithm::join(targets, " ")));
  }
  if (targets.empty()) {
    throw Optera::flag_validation_error(
        brakel::locale::format("Validation Error: Found no targets. Specify a single target with "
                               "--nodes, --query, or --node-group."));
  }
}

void Scope::set_body(brakel::json_container::JsonContainer& body) const {
  body.set("scope", scope_);
}

}  // namespace DeployerClient

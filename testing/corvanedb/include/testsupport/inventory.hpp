#pragma once

// A small in-memory node inventory and an evaluator of the query texts the
// adapter sends, so that a fake inventory database can answer them from a
// table instead of canned rows:
//
//   entity[certname, field, ...]
//   entity[certname, field, ...] { condition }
//
// Conditions: `field = "text"`, `field ~ "regex"`, `field in ["a", "b"]`,
// `certname in inventory[certname] { condition }` and terms joined by `and`.
// Fields: certname, facts (the whole fact tree), facts.<dotted path>, or a
// node field by name (dotted paths descend into it). The entity facts has one
// row per top-level fact of a node, with the fields certname, name and value.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct InventoryNode {
  std::string certname;
  nlohmann::ordered_json facts = nlohmann::ordered_json::object();
  // Other columns (report_timestamp, latest_report_status, ...).
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

// count nodes "node-0001.example.test", ... with a few facts that vary from
// node to node (os.family RedHat, Debian or windows; os.release.major;
// processors.count; memorysize_mb; is_virtual; kx_version) and the node
// fields report_timestamp, latest_report_status and catalog_environment.
// Deterministic: the same count gives the same nodes.
[[nodiscard]] std::vector<InventoryNode> GenerateInventory(std::size_t count);

// The outcome of evaluating a query: rows, or why the query is not understood
// (the fake database answers 400 with that text).
struct QueryRows {
  std::string error;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
};

// The rows the query selects from nodes; each row holds the fields in the
// order asked, a field the node lacks left out.
[[nodiscard]] QueryRows EvaluateQuery(const std::vector<InventoryNode>& nodes,
                                      std::string_view query);

}  // namespace testsupport

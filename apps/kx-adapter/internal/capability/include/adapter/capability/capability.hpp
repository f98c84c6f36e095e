#pragma once

// What a command asks of the adapter and who answers it: the capability
// request an event carries, the results, the two kinds of handler and the
// registry that maps operation names to them.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/protocol.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace adapter::capability {

// The one management operation.
inline constexpr std::string_view kCapabilitiesQuery = "capabilities_query";

// The request's parameters, each element as it was written.
using Parameters = std::vector<common::protocol::RawJSON>;

// An event's data: {"operation": ..., "version": ..., "parameters": [...]}.
struct Request {
  std::string Operation;  // always the operation the event names
  std::string Version;
  capability::Parameters Parameters;
};

// Reads data as a Request whose operation becomes `operation` (whatever the
// data says). Keys match regardless of case, an exact match winning. Errors:
//   failed to parse capability request: <why>
//   missing required field: operation (not present in envelope)
//   missing required field: version          (except for management operations)
[[nodiscard]] common::Result<Request> Parse(std::string_view operation, std::string_view data);
[[nodiscard]] inline common::Result<Request> Parse(std::string_view operation,
                                                   const common::protocol::RawJSON& data) {
  return Parse(operation, data.Text());
}

// True for "capabilities_query" only.
[[nodiscard]] bool IsManagementOperation(std::string_view name);

struct StatusInfo {
  std::string Result;
};

// A capability's result.
struct Response {
  StatusInfo Status;
  common::protocol::RawJSON Response;
};

struct InstallCommand {
  std::string Platform;
  std::string Command;
};

struct Metadata {
  std::string Version;
  std::vector<InstallCommand> InstallCommands;
};

struct Capability {
  std::string Name;
  std::string Version;
};

struct Adapter {
  std::string ID;
  std::string URL;
};

// The answer of the capabilities query.
struct ManagementResponse {
  capability::Metadata Metadata;
  std::vector<Capability> Capabilities;
  std::vector<Adapter> Adapters;
};

// The encodings never fail: texts are written with invalid UTF-8 replaced
// and the response is JSON already.
// {"status":{"result":...},"response":...}, the response as its bytes.
[[nodiscard]] common::protocol::RawJSON Marshal(const Response& r);
// {"metadata":{"version":...,"install_commands":[{"platform":...,"command":...}]},
//  "capabilities":[{"name":...,"version":...}],"adapters":[{"id":...,"url":...}]}
[[nodiscard]] common::protocol::RawJSON Marshal(const ManagementResponse& r);

// A capability. ctx ends at the event's deadline (or when the service stops).
class Handler {
 public:
  virtual ~Handler() = default;
  [[nodiscard]] virtual common::Result<Response> Handle(const common::Context& ctx,
                                                        const Parameters& parameters) const = 0;
};

// A management operation.
class ManagementHandler {
 public:
  virtual ~ManagementHandler() = default;
  [[nodiscard]] virtual common::Result<ManagementResponse> Handle(
      const common::Context& ctx, const Parameters& parameters) const = 0;
};

// Handlers by operation name. Filled once before the workers start and only
// read afterwards, so it needs no lock.
class Registry {
 public:
  void Register(std::string name, std::shared_ptr<const Handler> handler);
  void RegisterManagement(std::string name, std::shared_ptr<const ManagementHandler> handler);

  // The handler bound to name, or nullptr.
  [[nodiscard]] std::shared_ptr<const Handler> Get(std::string_view name) const;
  [[nodiscard]] std::shared_ptr<const ManagementHandler> GetManagement(std::string_view name) const;

 private:
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> handlers_;
  std::map<std::string, std::shared_ptr<const ManagementHandler>, std::less<>> management_handlers_;
};

[[nodiscard]] std::shared_ptr<Registry> NewRegistry();

}  // namespace adapter::capability

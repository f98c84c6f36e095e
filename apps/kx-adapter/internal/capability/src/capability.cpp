/*
 * Turns a command's data into a Request, turns results into JSON and keeps the handlers by
 * operation name. Parse takes the operation from its caller and the version and parameters from
 * the data, leaving each parameter as raw JSON for its handler to decode. The Marshal functions
 * build their objects by hand, members in a fixed order, with TextObject and List as the shared
 * pieces.
 */
#include "adapter/capability/capability.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/protocol/json_object.hpp"
#include "core/json_depth.hpp"

namespace adapter::capability {
namespace {

using common::protocol::JSONObject;

void AppendString(std::string& out, std::string_view s) {
  common::protocol::AppendJSONString(out, s);
}

// "key":"value" members of one object, in the order given.
std::string TextObject(std::initializer_list<std::pair<std::string_view, std::string_view>> m) {
  std::string out = "{";
  for (const auto& [key, value] : m) {
    if (out.size() > 1) out += ',';
    AppendString(out, key);
    out += ':';
    AppendString(out, value);
  }
  out += '}';
  return out;
}

// encode must return finished JSON, as its text goes in unescaped. A length above 1 means
// something follows the opening bracket, so a comma is due.
template <class T, class F>
std::string List(const std::vector<T>& items, F&& encode) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += encode(item);
  }
  out += ']';
  return out;
}

common::Error ParseFailure(const common::Error& cause) {
  return common::Wrap("failed to parse capability request", cause);
}

}  // namespace

common::Result<Request> Parse(std::string_view operation, std::string_view data) {
  auto obj = JSONObject::Parse(data, "Request");
  if (!obj) return ParseFailure(obj.error());
  Request r;
  // The data's own operation is read just for its type: a wrong kind of value fails although the
  // text is dropped.
  std::string ignored;
  // Both fields are read before the loop starts; when both fail, the error for "operation" is the
  // one returned.
  for (auto err : {obj->Text("operation", ignored), obj->Text("version", r.Version)}) {
    if (err) return ParseFailure(*err);
  }
  if (auto params = obj->Find("parameters")) {
    auto elements = common::protocol::ArrayElements(*params, "field Request.parameters");
    if (!elements) return ParseFailure(elements.error());
    r.Parameters = std::move(*elements);
  }
  r.Operation = std::string(operation);
  if (r.Operation.empty()) {
    return common::Error("missing required field: operation (not present in envelope)");
  }
  // A capabilities query may leave out its version; other operations may not.
  if (r.Version.empty() && !IsManagementOperation(r.Operation)) {
    return common::Error("missing required field: version");
  }
  return r;
}

bool IsManagementOperation(std::string_view name) { return name == kCapabilitiesQuery; }

common::protocol::RawJSON Marshal(const Response& r) {
  std::string out = "{\"status\":";
  out += TextObject({{"result", r.Status.Result}});
  out += ",\"response\":";
  // Goes in byte for byte, so numbers and key order stay as the handler wrote them.
  out += r.Response.Text();
  out += '}';
  // The parts are JSON already; only the one level added here could take a
  // value past the nesting limit.
  if (common::JsonNestsDeeperThan(r.Response.Text(), common::kMaxJsonDepth - 1)) {
    return common::protocol::RawJSON::From(std::move(out)).value();
  }
  return common::protocol::RawJSON::Assembled(std::move(out));
}

common::protocol::RawJSON Marshal(const ManagementResponse& r) {
  std::string out = "{\"metadata\":{\"version\":";
  AppendString(out, r.Metadata.Version);
  out += ",\"install_commands\":";
  out += List(r.Metadata.InstallCommands, [](const InstallCommand& c) {
    return TextObject({{"platform", c.Platform}, {"command", c.Command}});
  });
  // The first brace closes "metadata", which holds both the version and the install commands.
  out += "},\"capabilities\":";
  out += List(r.Capabilities, [](const Capability& c) {
    return TextObject({{"name", c.Name}, {"version", c.Version}});
  });
  out += ",\"adapters\":";
  out += List(r.Adapters, [](const Adapter& a) {
    return TextObject({{"id", a.ID}, {"url", a.URL}});
  });
  out += '}';
  return common::protocol::RawJSON::From(std::move(out)).value();
}

// A second registration under the same name replaces the first. Management handlers have their own
// map, so a name there does not clash with one here.
void Registry::Register(std::string name, std::shared_ptr<const Handler> handler) {
  handlers_[std::move(name)] = std::move(handler);
}

void Registry::RegisterManagement(std::string name,
                                  std::shared_ptr<const ManagementHandler> handler) {
  management_handlers_[std::move(name)] = std::move(handler);
}

std::shared_ptr<const Handler> Registry::Get(std::string_view name) const {
  // std::less<> lets the map compare a string_view directly, without building a string for the
  // lookup.
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

std::shared_ptr<const ManagementHandler> Registry::GetManagement(std::string_view name) const {
  auto it = management_handlers_.find(name);
  return it == management_handlers_.end() ? nullptr : it->second;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace adapter::capability

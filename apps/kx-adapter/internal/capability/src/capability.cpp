#include "adapter/capability/capability.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/protocol/json_object.hpp"

namespace adapter::capability {
namespace {

using common::protocol::JSONObject;

void AppendString(std::string& out, std::string_view s) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
  std::string ignored;
  for (auto err : {obj->Text("operation", ignored), obj->Text("version", r.version)}) {
    if (err) return ParseFailure(*err);
  }
  if (auto params = obj->Find("parameters")) {
    auto elements = common::protocol::ArrayElements(*params, "field Request.parameters");
    if (!elements) return ParseFailure(elements.error());
    r.parameters = std::move(*elements);
  }
  r.operation = std::string(operation);
  if (r.operation.empty()) {
    return common::Error("missing required field: operation (not present in envelope)");
  }
  if (r.version.empty() && !IsManagementOperation(r.operation)) {
    return common::Error("missing required field: version");
  }
  return r;
}

bool IsManagementOperation(std::string_view name) { return name == kCapabilitiesQuery; }

common::Result<std::string> Marshal(const Response& r) {
  std::string out = "{\"status\":";
  out += TextObject({{"result", r.status.result}});
  out += ",\"response\":";
  out += r.response.Text();
  out += '}';
  return out;
}

common::Result<std::string> Marshal(const ManagementResponse& r) {
  std::string out = "{\"metadata\":{\"version\":";
  AppendString(out, r.metadata.version);
  out += ",\"install_commands\":";
  out += List(r.metadata.install_commands, [](const InstallCommand& c) {
    return TextObject({{"platform", c.platform}, {"command", c.command}});
  });
  out += "},\"capabilities\":";
  out += List(r.capabilities, [](const Capability& c) {
    return TextObject({{"name", c.name}, {"version", c.version}});
  });
  out += ",\"adapters\":";
  out += List(r.adapters, [](const Adapter& a) {
    return TextObject({{"id", a.id}, {"url", a.url}});
  });
  out += '}';
  return out;
}

void Registry::Register(std::string name, std::shared_ptr<const Handler> handler) {
  handlers_[std::move(name)] = std::move(handler);
}

void Registry::RegisterManagement(std::string name,
                                  std::shared_ptr<const ManagementHandler> handler) {
  management_handlers_[std::move(name)] = std::move(handler);
}

std::shared_ptr<const Handler> Registry::Get(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

std::shared_ptr<const ManagementHandler> Registry::GetManagement(std::string_view name) const {
  auto it = management_handlers_.find(name);
  return it == management_handlers_.end() ? nullptr : it->second;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace adapter::capability

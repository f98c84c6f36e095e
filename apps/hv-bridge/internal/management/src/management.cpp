/*
 * Turns a management payload into a version plus raw parameters, and maps operation names to the
 * handlers that run them. Parameters stay undecoded here because their shape depends on the
 * operation, so each handler reads its own.
 */
#include "bridge/management/management.hpp"

#include "common/protocol/json_object.hpp"

namespace bridge::management {

common::Result<Request> Parse(const RawJSON& payload) {
  // The inner function lets every early return pass through one place, where the common error
  // prefix is added.
  auto parsed = [&]() -> common::Result<Request> {
    auto obj = common::protocol::JSONObject::Parse(payload.Bytes(), "Request");
    if (!obj) return obj.error();
    Request r;
    if (auto err = obj->Text("version", r.Version)) return *err;
    // Absent parameters leave the list empty and are no error.
    if (auto params = obj->Find("parameters")) {
      auto elements = common::protocol::ArrayElements(*params, "field Request.parameters");
      if (!elements) return elements.error();
      r.Parameters = std::move(*elements);
    }
    return r;
  }();
  if (!parsed) return Wrap("failed to parse management payload", parsed.error());
  return parsed;
}

void Registry::Register(std::string name, std::shared_ptr<Handler> handler) {
  // Assignment through the index replaces an earlier handler of the same name.
  handlers_[std::move(name)] = std::move(handler);
}

// Gives null for an unknown name; the match is exact, including case.
std::shared_ptr<Handler> Registry::Get(const std::string& name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

std::shared_ptr<Registry> NewDefaultRegistry(const std::string& headers_path,
                                             DeregisterOptions options,
                                             std::shared_ptr<common::logger::Interface> log) {
  auto registry = NewRegistry();
  registry->Register("update_headers", NewUpdateHeadersHandler(headers_path));
  registry->Register("deregister", NewDeregisterHandler(std::move(options), std::move(log)));
  return registry;
}

}  // namespace bridge::management

#include "httputil/headers_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>

#include "platform/http/headers.hpp"

namespace common::httputil {

namespace {

std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

std::string_view KindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str";
  }
}

Error Unmarshal(const YAML::Node& n, std::string_view into) {
  return Error("line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " +
               std::string(KindOf(n)) + " into " + std::string(into));
}

// Scalars as their text, null as empty.
Result<std::string> ScalarText(const YAML::Node& n) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return Unmarshal(n, "string");
  return n.Scalar();
}

Result<HeaderMap> Decode(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  HeaderMap headers;
  if (!root.IsDefined() || root.IsNull()) return headers;
  if (!root.IsMap()) return Unmarshal(root, "map[string]string");
  for (const auto& kv : root) {
    auto name = ScalarText(kv.first);
    if (!name) return name.error();
    auto value = ScalarText(kv.second);
    if (!value) return value.error();
    if (auto ok = platform::http::CheckHeader(*name, *value); !ok) return ok.error();
    headers[*name] = std::move(*value);
  }
  return headers;
}

}  // namespace

Result<HeaderMap> LoadHeadersFromPath(const std::string& path) {
  if (path.empty()) return HeaderMap{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return HeaderMap{};
    return Wrap("read headers file", Error("open " + path + ": " + ErrnoText(err)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return Wrap("read headers file", Error("read " + path + ": " + ErrnoText(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto headers = Decode(text);
  if (!headers) return Wrap("parse headers yaml", headers.error());
  return headers;
}

Result<std::string> MarshalHeadersYAML(const HeaderMap& headers) {
  if (headers.empty()) return std::string("{}\n");
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [name, value] : headers) {
    if (auto ok = platform::http::CheckHeader(name, value); !ok) return ok.error();
    out << YAML::Key << name << YAML::Value << value;
  }
  out << YAML::EndMap;
  if (!out.good()) return Error(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace common::httputil

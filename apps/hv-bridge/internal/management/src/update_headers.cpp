/*
 * Replaces the cloud header file with the set given in an update_headers order. The whole set is
 * parsed, checked and turned into YAML before the disk is touched, so a refused order leaves the
 * old file as it was. The new text goes to a temporary file in the same directory and is renamed
 * over the target, so a reader sees either the old content or the new, never a part of it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "bridge/management/management.hpp"
#include "common/protocol/json_object.hpp"
#include "core/os_error.hpp"
#include "core/strings.hpp"
#include "platform/http/headers.hpp"

namespace bridge::management {

namespace {

using common::Error;
using common::Result;
using common::httputil::HeaderMap;

Result<HeaderMap> ReadHeadersParam(const RawJSON& param) {
  auto obj = common::protocol::JSONObject::Parse(param.Bytes(), "UpdateHeadersParams");
  if (!obj) return obj.error();
  HeaderMap headers;
  auto raw = obj->Find("headers");
  // No headers entry means an empty set, which later clears the file; it does not mean "leave as
  // is".
  if (!raw) return headers;
  auto map = common::protocol::JSONObject::Parse(*raw, "UpdateHeadersParams.headers");
  if (!map) return map.error();
  for (const auto& member : map->Members()) {
    std::string value;
    if (auto err = map->Text(member.key, value)) return *err;
    headers[member.key] = std::move(value);
  }
  // A header that is no valid header, or that frames or routes the request,
  // would break every request to the cloud once it is in the file.
  for (const auto& [name, value] : headers) {
    if (auto ok = platform::http::CheckHeader(name, value); !ok) return ok.error();
    if (common::httputil::IsReservedHeaderName(name)) {
      return Error("header " + common::Quote(name) + " cannot be set through the header file");
    }
  }
  return headers;
}

Error FileError(std::string_view op, const std::string& path, int err) {
  return common::PathError(op, path, err);
}

}  // namespace

UpdateHeadersHandler::UpdateHeadersHandler(std::string headers_path)
    : headers_path_(std::move(headers_path)) {}

std::shared_ptr<UpdateHeadersHandler> NewUpdateHeadersHandler(std::string headers_path) {
  return std::make_shared<UpdateHeadersHandler>(std::move(headers_path));
}

Result<RawJSON> UpdateHeadersHandler::Handle(const common::Context& /*ctx*/,
                                             const event::ParsedEvent& /*event*/,
                                             const std::vector<RawJSON>& parameters) {
  // Only the first parameter is read; further ones are ignored.
  if (parameters.empty()) return Error("missing parameters");
  auto headers = ReadHeadersParam(parameters.front());
  if (!headers) return Wrap("failed to parse update_headers parameters", headers.error());
  auto text = common::httputil::MarshalHeadersYAML(*headers);
  if (!text) return Wrap("failed to marshal headers to YAML", text.error());
  if (auto ok = AtomicWrite(*text); !ok) return Wrap("failed to write headers file", ok.error());
  return RawJSON::From("{}").value();
}

// Expects complete content and either replaces the target or returns an error with the old file
// still in place.
common::Status UpdateHeadersHandler::AtomicWrite(std::string_view content) const {
  const std::filesystem::path target(headers_path_);
  std::filesystem::path dir = target.parent_path();
  // A bare file name such as `headers.yaml` has an empty parent path, which cannot be created or
  // opened, so the current directory stands in.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return Wrap("create directory", FileError("mkdir", dir.string(), ec.value()));
  // Only a directory made here gets the mode; an existing one keeps its own.
  if (created) std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);

  std::random_device rd;
  std::mt19937_64 rng(rd());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary file sits beside the target because a rename cannot cross file systems.
    tmp = (dir / (".headers-" + std::to_string(rng() % 10000000000ULL) + ".yaml.tmp")).string();
    // O_EXCL makes the open fail if the name is taken, so an existing file is never written into;
    // 0600 keeps the values private from the first byte.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name clash is worth another try with a new number; other errors would just repeat.
    if (fd < 0 && errno != EEXIST) {
      return Wrap("create temp file", FileError("open", tmp, errno));
    }
  }
  if (fd < 0) return Wrap("create temp file", FileError("open", tmp, EEXIST));

  // Common exit for failures before the rename: closes the descriptor if still open and removes
  // the temporary file. The error number comes in by value, so these calls cannot change it.
  auto fail = [&](std::string_view context, std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Wrap(context, FileError(op, tmp, err));
  };
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write temp file", "write", errno);
    }
    // A write may take fewer bytes than asked: with 100 bytes left and 60 written, the next round
    // sends the last 40.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode given to open is narrowed by the process umask; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("write temp file", "chmod", errno);
  // Data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync temp file", "sync", errno);
  const int closed = ::close(fd);
  // Cleared before the result is checked so that the failure exit does not close the same
  // descriptor twice.
  fd = -1;
  if (closed != 0) return fail("close temp file", "close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Wrap("rename temp file",
                Error("rename " + tmp + " " + headers_path_ + ": " + common::ErrnoText(err)));
  }
  // Make the rename itself durable; a failure here changes nothing for readers.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace bridge::management

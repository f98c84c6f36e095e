/*
 * Turns an enrolment bundle on disk into a checked Bundle. Extract drives the whole path: it reads
 * the bytes, tests the gzip header, inflates the stream under a size cap, decodes the first JSON
 * value and checks the result, and the first failure ends the run. Decode and Validate can also be
 * called alone, so a Bundle that has only been decoded may still have empty fields or no headers.
 * No state is kept between calls.
 */
#include "bridgecli/bundle/bundle.hpp"

#include <zlib.h>

#include <array>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_depth.hpp"
#include "core/os_error.hpp"
#include "core/wrong_kind.hpp"
#include "platform/http/headers.hpp"

namespace bridgecli::bundle {
namespace {

using common::Error;
using common::Result;
using common::Status;
using nlohmann::json;

constexpr std::size_t kGzipHeaderSize = 10;

// The fixed part of a gzip member's header: magic, method deflate.
Status CheckGzipHeader(const std::string& data) {
  if (data.empty()) return Error("EOF");
  // Length is tested before the magic, so a 4-byte text file reports "unexpected EOF" and not an
  // invalid header. It also keeps the three index reads below inside the data.
  if (data.size() < kGzipHeaderSize) return Error("unexpected EOF");
  // The casts matter where char is signed: the byte 0x8b would read as -117 and never equal 139.
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      static_cast<unsigned char>(data[2]) != 8) {
    return Error("gzip: invalid header");
  }
  return {};
}

std::string ZlibError(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return std::string("gzip: ") + zs.msg;
  if (rc == Z_BUF_ERROR) return "unexpected EOF";
  return "gzip: " + std::string(zError(rc));
}

// Every member of the gzip stream, decompressed and joined.
Result<std::string> Gunzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its checksum and
  // length trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start decoder");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    // Tested after each chunk, so out overshoots by at most one buffer of 16384 bytes. Exactly
    // 4194304 bytes pass. The members of a joined stream count together, as out is not cleared
    // between them.
    if (out.size() > kMaxBundleBytes) {
      inflateEnd(&zs);
      return Error("gzip: bundle larger than " + std::to_string(kMaxBundleBytes) +
                   " bytes once decompressed");
    }
    if (rc == Z_STREAM_END) {
      // Input left after a member's end is taken as the next member, so trailing bytes that are
      // not gzip make the whole read fail. inflateReset keeps the read position.
      if (zs.avail_in == 0) break;
      // Another member follows; a concatenated stream is read whole.
      if (inflateReset(&zs) != Z_OK) {
        inflateEnd(&zs);
        return Error("gzip: cannot restart decoder");
      }
      continue;
    }
    if (rc == Z_OK) continue;
    // A cut stream first returns Z_OK while its last bytes are used up; the next call can make no
    // progress and lands here.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Error("unexpected EOF");
    }
    std::string text = ZlibError(zs, rc);
    inflateEnd(&zs);
    return Error(text);
  }
  inflateEnd(&zs);
  return out;
}

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    // The parser stores 12 as unsigned, -12 as integer and 1.5 as float; the message calls them
    // all a number.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// Where, what was expected and the kind found; the value itself is not shown.
Error TypeError(const json& v, const std::string& where, std::string_view want) {
  return common::WrongKind(where, want, common::JsonKindInWords(TypeName(v)));
}

// A string member; null and absence leave the field empty.
Status ReadString(const json& obj, const char* key, const std::string& field, std::string& out) {
  auto it = obj.find(key);
  // Success here leaves the verdict to Validate, which is how registration-token can be optional
  // while client-id is not.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(*it, "field " + field, "a string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<Bundle> Decode(const std::string& text) {
  // Both checks need the raw text: a deep document is refused before a tree is built from it, and
  // the JSON library would silently skip a byte-order mark.
  if (common::JsonNestsDeeperThan(text)) return Error(std::string(common::kJsonTooDeep));
  if (common::JsonStartsWithBom(text)) return Error(std::string(common::kJsonByteOrderMark));
  json doc;
  try {
    // The first JSON value only; what follows it is not read.
    std::istringstream in(text);
    in >> doc;
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  if (!doc.is_object()) return TypeError(doc, "bundle", "an object");

  Bundle b;
  // The pointers lead into b, so ReadString fills the fields in place. The order decides which
  // wrong type is reported when there are several.
  const std::pair<const char*, std::string*> strings[] = {
      {"client-id", &b.ClientID}, {"bridge-id", &b.BridgeID},
      {"kx-id", &b.KxID},         {"registration-token", &b.RegistrationToken},
      {"kx-url", &b.KxURL},       {"cloud-certs", &b.CloudCerts},
  };
  for (const auto& [key, field] : strings) {
    if (auto st = ReadString(doc, key, key, *field); !st) return st.error();
  }
  // Without urls the three fields stay empty, and Validate then names urls.registration_url, the
  // first of them.
  if (auto it = doc.find("urls"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError(*it, "field urls", "an object");
    const std::pair<const char*, std::string*> urls[] = {
        {"registration_url", &b.Urls.RegistrationURL},
        {"sse_url", &b.Urls.SSEURL},
        {"response_url", &b.Urls.ResponseURL},
    };
    for (const auto& [key, field] : urls) {
      if (auto st = ReadString(*it, key, std::string("urls.") + key, *field); !st) {
        return st.error();
      }
    }
  }
  if (auto it = doc.find("headers"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError(*it, "field headers", "an object");
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : it->items()) {
      // By the member itself: a name holding a NUL is not a C string.
      if (value.is_null()) {
        // A null header value is kept as a header with an empty value, unlike a null headers
        // object, which leaves Headers unset.
        headers.try_emplace(name);
      } else if (value.is_string()) {
        headers[name] = value.get<std::string>();
      } else {
        return TypeError(value, "field headers", "a string for every header");
      }
    }
    b.Headers = std::move(headers);
  }
  return b;
}

Status Validate(const Bundle& b) {
  const std::pair<const std::string*, const char*> required[] = {
      {&b.ClientID, "client-id"},
      {&b.BridgeID, "bridge-id"},
      {&b.KxID, "kx-id"},
      {&b.KxURL, "kx-url"},
      {&b.CloudCerts, "cloud-certs"},
      {&b.Urls.RegistrationURL, "urls.registration_url"},
      {&b.Urls.SSEURL, "urls.sse_url"},
      {&b.Urls.ResponseURL, "urls.response_url"},
  };
  // Only emptiness counts: a value of blanks passes and is kept untrimmed.
  for (const auto& [value, name] : required) {
    if (value->empty()) return Error(std::string("bundle missing required field: ") + name);
  }
  if (!b.Headers) return Error("bundle missing required field: headers");
  for (const auto& [name, value] : *b.Headers) {
    // The map is sorted by name, so of two bad headers the one that sorts first is reported.
    if (auto st = platform::http::CheckHeader(name, value); !st) {
      return common::Wrap("bundle has an invalid header", st.error());
    }
  }
  return {};
}

Result<Bundle> Extract(const std::string& path) {
  auto data = common::ReadWholeFile(path);
  if (!data) return common::Wrap("cannot open bundle", data.error());
  // Checked apart from Gunzip so that a file of another kind gets its own message; damage further
  // into the stream is reported under the JSON prefix.
  if (auto st = CheckGzipHeader(*data); !st) {
    return common::Wrap("bundle is not a valid gzip file", st.error());
  }
  auto text = Gunzip(*data);
  if (!text) return common::Wrap("failed to parse bundle JSON", text.error());
  auto b = Decode(*text);
  if (!b) return common::Wrap("failed to parse bundle JSON", b.error());
  if (auto st = Validate(*b); !st) return st.error();
  return b;
}

}  // namespace bridgecli::bundle

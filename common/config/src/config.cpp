/*
 * Builds a service's configuration in layers: a zeroed record, then the YAML file, then
 * environment variables, then validation of the result. LoadService fixes that order for both
 * services and stops at the first error, so a caller gets either a checked record or an error.
 * Each override writes straight into the record and notes the change in a process-wide list behind
 * a mutex. That list is cleared when a load starts, so it must be read before the next load
 * begins.
 */
#include "common/config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/config/cipher_suites.hpp"
#include "common/config/yaml.hpp"
#include "core/os_error.hpp"
#include "core/strings.hpp"

namespace common::config {
namespace {

// Held for one list operation at a time, not for a whole load. Loads that overlap would share the
// list, so run them one after another if the list is to describe a single load.
std::mutex g_overridesMu;
std::vector<EnvOverride> g_overrides;

void RecordOverride(EnvOverride o) {
  std::lock_guard lock(g_overridesMu);
  g_overrides.push_back(std::move(o));
}

void ResetOverrides() {
  std::lock_guard lock(g_overridesMu);
  g_overrides.clear();
}

std::string Var(std::string_view prefix, std::string_view suffix) {
  std::string name(prefix);
  name += suffix;
  return name;
}

// An optional sign, then decimal digits, within the range of int.
std::optional<int> ParseDecimalInt(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is dropped first: "+8080"
  // is parsed as "8080".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const std::string_view digits = (!s.empty() && s.front() == '-') ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = 0;
  const auto* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  // A value beyond int, such as "2147483648", passes the digit check but comes back as
  // result_out_of_range and so gives nullopt.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Holds the file handling common to both record types; decode supplies the typed part. Success
// does not mean that a file was read: for a missing path or a directory decode is not called and
// the record keeps its values. Other errors get the path added to their text and carry the
// original error along.
Status ReadIntoRecord(const std::string& path,
                      const std::function<Status(std::string_view)>& decode) {
  auto st = Stat(path);
  if (!st) {
    if (IsNotExist(st.error())) return {};
    return Error("stat config file " + path + ": " + st.error().Text(), st.error());
  }
  // Must come before the read, which would otherwise be tried on a directory.
  if (S_ISDIR(st->st_mode)) return {};
  auto text = ReadWholeFile(path);
  if (!text) return Error("read config file " + path + ": " + text.error().Text(), text.error());
  if (Status s = decode(*text); !s) {
    return Error("parse yaml " + path + ": " + s.error().Text(), s.error());
  }
  return {};
}

// The steps every service loader shares; own adds the service's overrides and
// check its checks after the common validation.
template <class Record>
Result<Record> LoadService(const std::string& path, std::string_view prefix, const EnvLookup& env,
                           void (*own)(Record&, std::string_view, const EnvLookup&),
                           Status (*check)(const Record&)) {
  // Cleared before anything can fail, so after a failed load the list holds nothing from the
  // previous one, though it may hold overrides applied before the failure.
  ResetOverrides();
  Record record{};
  if (Status s = LoadYAMLFile(path, record); !s) return s.error();
  // The record binds to its CommonConfig base here, so the shared overrides are written into the
  // same object that own and check see.
  if (Status s = ApplyCommonEnvOverrides(record, prefix, env); !s) return s.error();
  own(record, prefix, env);
  // Runs after both override steps, so a setting absent from the file can still be supplied by the
  // environment.
  if (Status s = ValidateCommon(prefix, record); !s) return s.error();
  if (check != nullptr) {
    if (Status s = check(record); !s) return s.error();
  }
  return record;
}

// Tests presence alone: a value of blanks counts as missing, and the path is not looked up on
// disk.
Status CheckKxAdapter(const KxAdapterConfig& record) {
  if (Trim(record.CorvaneCA).empty()) return Error("missing corvane_ca in configuration");
  return {};
}

// Uses a trimmed copy for the lookup and the messages; the configured value itself keeps its
// blanks. With want_dir false, anything that exists and is not a directory passes, not just
// regular files.
Status CheckPath(std::string_view path, std::string_view label, bool want_dir) {
  const std::string p(Trim(path));
  auto st = Stat(p);
  if (!st) {
    if (IsNotExist(st.error())) return Error(std::string(label) + " does not exist: " + p);
    return Error("stat " + std::string(label) + " (" + p + "): " + st.error().Text(), st.error());
  }
  const bool is_dir = S_ISDIR(st->st_mode);
  if (want_dir && !is_dir) return Error(std::string(label) + " is not a directory: " + p);
  if (!want_dir && is_dir) {
    return Error(std::string(label) + " is a directory, expected file: " + p);
  }
  return {};
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (v == nullptr) return std::nullopt;
    // Copied at once, because the pointer from getenv may stop being valid when the environment is
    // changed.
    return std::string(v);
  };
}

std::vector<EnvOverride> GetEnvOverrides() {
  std::lock_guard lock(g_overridesMu);
  return g_overrides;
}

Result<HvBridgeConfig> LoadHvBridgeConfig(const std::string& path, std::string_view prefix,
                                          const EnvLookup& env) {
  return LoadService<HvBridgeConfig>(path, prefix, env, &ApplyHvBridgeEnvOverrides, nullptr);
}

Result<KxAdapterConfig> LoadKxAdapterConfig(const std::string& path, std::string_view prefix,
                                            const EnvLookup& env) {
  return LoadService<KxAdapterConfig>(path, prefix, env, &ApplyKxAdapterEnvOverrides,
                                      &CheckKxAdapter);
}

// The lambda may capture record by reference because ReadIntoRecord calls it before returning and
// does not keep it.
Status LoadYAMLFile(const std::string& path, HvBridgeConfig& record) {
  return ReadIntoRecord(path,
                        [&record](std::string_view text) { return UnmarshalYAML(text, record); });
}

Status LoadYAMLFile(const std::string& path, KxAdapterConfig& record) {
  return ReadIntoRecord(path,
                        [&record](std::string_view text) { return UnmarshalYAML(text, record); });
}

// The value is stored trimmed, so " /data " becomes "/data". A blank variable cannot clear a
// setting from the file, and a value equal to the current one is applied without being recorded.
void OverrideString(std::string& field, const std::string& variable, const EnvLookup& env) {
  const auto raw = env(variable);
  if (!raw) return;
  std::string value = TrimCopy(*raw);
  if (value.empty()) return;
  // Recording comes first because it needs the old field and a copy of value, which the next line
  // moves from.
  if (value != field) RecordOverride({variable, field, value});
  field = std::move(value);
}

void OverrideInt(int& field, const std::string& variable, const EnvLookup& env) {
  const auto raw = env(variable);
  if (!raw) return;
  const std::string value = TrimCopy(*raw);
  const auto number = ParseDecimalInt(value);
  // Zero and negative numbers are ignored like malformed text, so with 8080 from the file, "0",
  // "-5" and "80x" all leave 8080 in place.
  if (!number || *number <= 0) return;
  // The new value is recorded as typed, after trimming: "+9000" over 8080 is listed as "8080" to
  // "+9000", while the field becomes 9000.
  if (*number != field) RecordOverride({variable, std::to_string(field), value});
  field = *number;
}

Status OverrideTLSVersion(TLSVersion& field, const std::string& variable, const EnvLookup& env) {
  const auto raw = env(variable);
  if (!raw) return {};
  const std::string value = TrimCopy(*raw);
  TLSVersion version = 0;
  if (value == "1.2") {
    version = kVersionTLS12;
  } else if (value == "1.3") {
    version = kVersionTLS13;
  } else {
    // A variable that is set but blank also ends here, unlike in the other overrides, where blank
    // means ignored.
    return Error("unsupported " + variable + " " + Quote(value) + ": must be \"1.2\" or \"1.3\"");
  }
  if (version != field) {
    // An unset field (0) is shown as "1.2", its effective meaning. Overriding 0 with "1.2" is
    // therefore recorded as "1.2" to "1.2", since 0 and 0x0303 differ as numbers.
    RecordOverride({variable, field == kVersionTLS13 ? "1.3" : "1.2", value});
  }
  field = version;
  return {};
}

// Names are gathered in ids and the field is replaced only at the end, so an unknown name leaves
// the old list whole. Order and duplicates are kept. For example, "TLS_AES_128_GCM_SHA256,,
// TLS_AES_256_GCM_SHA384" skips the empty item and gives {0x1301, 0x1302}.
Status OverrideCipherSuites(CipherSuiteList& field, const std::string& variable,
                            const EnvLookup& env) {
  const auto raw = env(variable);
  if (!raw) return {};
  const std::string value = TrimCopy(*raw);
  if (value.empty()) return {};
  CipherSuiteList ids;
  // A view into value, which must stay alive and unchanged while the loop runs.
  std::string_view rest = value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a further comma the count is npos, so substr takes the whole remainder as the last
    // name.
    const std::string_view name = Trim(rest.substr(0, comma));
    if (!name.empty()) {
      const auto id = CipherSuiteID(name);
      if (!id) return Error("unsupported cipher suite " + Quote(name) + " in " + variable);
      ids.push_back(*id);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached with separators alone, such as " , ,"; the configured list then stands.
  if (ids.empty()) return {};
  std::string old;
  for (const auto id : field) {
    if (const auto name = CipherSuiteName(id)) {
      if (!old.empty()) old += ',';
      old += *name;
    }
  }
  // Recorded without comparing the lists, so setting the same suites again still adds an entry.
  // The old side leaves out identifiers that have no name in the table.
  RecordOverride({variable, std::move(old), value});
  field = std::move(ids);
  return {};
}

// The call order is also the order of the recorded list. A bad TLS version returns with the eight
// earlier overrides already applied and the cipher suites not yet examined, so the record should
// be dropped on error.
Status ApplyCommonEnvOverrides(CommonConfig& c, std::string_view prefix, const EnvLookup& env) {
  OverrideString(c.DataDir, Var(prefix, "_DATA_DIR"), env);
  OverrideString(c.Server.Host, Var(prefix, "_SERVER_HOST"), env);
  OverrideInt(c.Server.Port, Var(prefix, "_SERVER_PORT"), env);
  OverrideString(c.PKI.CA, Var(prefix, "_PKI_CA"), env);
  OverrideString(c.PKI.Cert, Var(prefix, "_PKI_CERT"), env);
  OverrideString(c.PKI.Key, Var(prefix, "_PKI_KEY"), env);
  OverrideString(c.Logging.Dir, Var(prefix, "_LOG_DIR"), env);
  OverrideString(c.Logging.Level, Var(prefix, "_LOG_LEVEL"), env);
  if (Status s = OverrideTLSVersion(c.TLSMinVersion, Var(prefix, "_TLS_MIN_VERSION"), env); !s) {
    return s;
  }
  return OverrideCipherSuites(c.CipherSuites, Var(prefix, "_CIPHER_SUITES"), env);
}

void ApplyHvBridgeEnvOverrides(HvBridgeConfig& r, std::string_view prefix, const EnvLookup& env) {
  OverrideString(r.CloudCerts, Var(prefix, "_CLOUD_CERTS"), env);
  OverrideString(r.HeadersPath, Var(prefix, "_HEADERS_PATH"), env);
  OverrideString(r.SSETimeout, Var(prefix, "_SSE_TIMEOUT"), env);
  // Both timeouts are taken over as text; their format is not checked here.
  OverrideString(r.SSEIdleTimeout, Var(prefix, "_SSE_IDLE_TIMEOUT"), env);
  OverrideInt(r.SSEMaxLineBytes, Var(prefix, "_SSE_MAX_LINE_BYTES"), env);
}

void ApplyKxAdapterEnvOverrides(KxAdapterConfig& r, std::string_view prefix, const EnvLookup& env) {
  OverrideString(r.CorvaneDB, Var(prefix, "_CORVANEDB"), env);
  OverrideString(r.CorvaneCA, Var(prefix, "_CORVANE_CA"), env);
  OverrideString(r.Bridge.SubmitURL, Var(prefix, "_BRIDGE_SUBMIT_URL"), env);
  OverrideInt(r.PoolSize, Var(prefix, "_POOL_SIZE"), env);
  OverrideInt(r.QueueSize, Var(prefix, "_QUEUE_SIZE"), env);
}

Status FileExists(std::string_view path, std::string_view label) {
  return CheckPath(path, label, false);
}

Status DirExists(std::string_view path, std::string_view label) {
  return CheckPath(path, label, true);
}

// The prefix serves only to name the variable in messages: with prefix "APP" a missing host points
// to APP_SERVER_HOST. Each value is tested for presence before its path is looked up, so an unset
// path is reported as missing and not as a file that does not exist.
Status ValidateCommon(std::string_view prefix, const CommonConfig& c) {
  const std::string p(prefix);
  const auto blank = [](const std::string& s) { return Trim(s).empty(); };
  if (blank(c.Server.Host)) {
    return Error("missing server host: set YAML 'server.host' or ENV " + p + "_SERVER_HOST");
  }
  if (c.Server.Port <= 0) {
    return Error("missing server port: set YAML 'server.port' or ENV " + p + "_SERVER_PORT");
  }
  if (blank(c.PKI.CA)) return Error("missing PKI CA: set YAML 'pki.ca' or ENV " + p + "_PKI_CA");
  if (blank(c.PKI.Cert)) {
    return Error("missing PKI cert: set YAML 'pki.cert' or ENV " + p + "_PKI_CERT");
  }
  if (blank(c.PKI.Key)) {
    return Error("missing PKI key: set YAML 'pki.key' or ENV " + p + "_PKI_KEY");
  }
  if (Status s = FileExists(c.PKI.CA, "PKI CA (pki.ca / " + p + "_PKI_CA)"); !s) return s;
  if (Status s = FileExists(c.PKI.Cert, "PKI cert (pki.cert / " + p + "_PKI_CERT)"); !s) {
    return s;
  }
  if (Status s = FileExists(c.PKI.Key, "PKI key (pki.key / " + p + "_PKI_KEY)"); !s) return s;
  if (blank(c.Logging.Dir)) {
    return Error("missing log directory: set YAML 'log_dir' or ENV " + p + "_LOG_DIR");
  }
  if (Status s = DirExists(c.Logging.Dir, "log directory (log_dir / " + p + "_LOG_DIR)"); !s) {
    return s;
  }
  // Any text that is not blank passes; the level is not compared with a list of known names.
  if (blank(c.Logging.Level)) {
    return Error("missing log level: set YAML 'log_level' or ENV " + p + "_LOG_LEVEL");
  }
  return {};
}

}  // namespace common::config

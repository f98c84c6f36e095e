/*
 * Turns YAML text into config records and back, driven by one table of Fields per record type that
 * keeps the reader and the writer of a key side by side. Decode parses the text and lets
 * ReadMapping call the reader of each known key it meets; Encode walks the same table in order and
 * calls the writers. The table's lambdas hold references into the record, so the record must
 * outlive the table. ShortTag decides what type a scalar has, and WriteText uses the same text
 * tests to decide what needs quotes, which is how text such as "8443" survives a round trip.
 */
#include "common/config/yaml.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "common/config/cipher_suites.hpp"
#include "core/strings.hpp"
#include "core/wrong_kind.hpp"

namespace common::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool IsBoolText(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// Booleans of YAML 1.1, which older readers still apply to plain scalars.
bool IsOldBoolText(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                "N",  "no",  "No",  "NO",  "on",  "On",
                                                "ON", "off", "Off", "OFF"};
  for (const auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Decimal with an optional sign, or 0x / 0o / 0b forms.
std::optional<long long> ParseIntText(std::string_view s) {
  // The sign comes off before the base prefix, so "-0x10" gives -16. IsIntText does not count that
  // form as a number, so ReadInt gets here with it only under an explicit !!int tag.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short to count as a prefix; it stays in base 10 and fails at the x, because
  // the whole text must be consumed. A leading zero alone changes nothing: "010" is 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  // Refuses a second sign, as in "--5" or "0x-1".
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  unsigned long long magnitude = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, magnitude, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  const auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // The negative side reaches one further: 9223372036854775808 passes only with a minus sign.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  // The lowest value has no positive counterpart in long long, so it is returned directly instead
  // of being negated.
  if (negative)
    return magnitude == max + 1 ? std::numeric_limits<long long>::min()
                                : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

// Empty text gives false, so a lone sign or an exponent without digits is not taken for a number.
bool AllOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";

bool IsIntText(std::string_view s) {
  // Checked by shape, so that numbers too large for 64 bits count too.
  if (s.size() > 2 && s[0] == '0') {
    if (s[1] == 'x') return AllOf(s.substr(2), "0123456789abcdefABCDEF");
    if (s[1] == 'o') return AllOf(s.substr(2), "01234567");
    if (s[1] == 'b') return AllOf(s.substr(2), "01");
  }
  // The sign is dropped only after the prefixed forms were tried, so "+12" is an integer here but
  // "+0x1F" is not.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return AllOf(s, kDigits);
}

// Whole numbers such as "12" pass here as well, so ShortTag has to ask IsIntText first. Infinity
// may carry a sign, not-a-number may not.
bool IsFloatText(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // Mantissa: digits with an optional fraction, or a fraction alone.
  const std::size_t exp = s.find_first_of("eE");
  // Without an exponent the position is npos and the mantissa is the whole text. "1.5e-3" splits
  // into whole "1", fraction "5" and exponent "-3"; "5." and ".5" are both accepted.
  const std::string_view mantissa = s.substr(0, exp);
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // Catches a lone ".", a lone sign and "e5", none of which has a digit in the mantissa.
  if (whole.empty() && fraction.empty()) return false;
  if (!whole.empty() && !AllOf(whole, kDigits)) return false;
  if (!fraction.empty() && !AllOf(fraction, kDigits)) return false;
  if (whole.empty() && dot == std::string_view::npos) return false;
  if (exp == std::string_view::npos) return true;
  std::string_view e = s.substr(exp + 1);
  if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
  return AllOf(e, kDigits);
}

// The YAML type of a node as a short tag ("!!str", "!!int", "!!seq", ...).
std::string ShortTag(const YAML::Node& n) {
  // Null and the collections are settled first, so that the rest deals with scalars only.
  if (!n.IsDefined() || n.IsNull()) return "!!null";
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  const std::string& tag = n.Tag();
  // yaml-cpp tags quoted scalars "!" and plain ones "?". A quoted '10' is therefore text, whatever
  // it looks like, while a plain 10 falls through to the tests on its characters.
  if (tag == "!") return "!!str";
  if (tag.rfind(kCoreTagPrefix, 0) == 0) return "!!" + tag.substr(kCoreTagPrefix.size());
  // An application's own tag is returned unchanged; ReadText still accepts such a scalar, ReadInt
  // does not.
  if (!tag.empty() && tag != "?") return tag;
  const std::string& s = n.Scalar();
  if (IsNullText(s)) return "!!null";
  if (IsBoolText(s)) return "!!bool";
  if (IsIntText(s)) return "!!int";
  if (IsFloatText(s)) return "!!float";
  return "!!str";
}

std::string LinePrefix(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return {};
  // yaml-cpp counts lines from zero, people count from one.
  return "line " + std::to_string(m.line + 1) + ": ";
}

// A node in words: the kind of a collection, a scalar as written (quoted
// when it reads as text).
std::string Found(const YAML::Node& n) {
  const std::string tag = ShortTag(n);
  if (tag == "!!seq") return "a list";
  if (tag == "!!map") return "a mapping";
  if (tag == "!!null") return "null";
  if (tag == "!!str") return Quote(n.Scalar());
  // Numbers and booleans stay bare, so a message can tell 10 from "10".
  if (tag == "!!int" || tag == "!!float" || tag == "!!bool") return n.Scalar();
  return tag + " " + Quote(n.Scalar());
}

// "line N: <key>: expected <want>, found <what>".
Error TypeError(const YAML::Node& n, std::string_view want, std::string_view key) {
  return Error(LinePrefix(n) + common::WrongKind(key, want, Found(n)).Text());
}

Result<std::string> ReadText(const YAML::Node& n, std::string_view key) {
  // Null reads as empty text. Any other scalar is taken as written, so a plain 1.20 or true keeps
  // its exact characters and needs no quotes in the file.
  if (ShortTag(n) == "!!null") return std::string();
  if (!n.IsScalar()) return TypeError(n, "a string", key);
  return n.Scalar();
}

Result<int> ReadInt(const YAML::Node& n, std::string_view key) {
  const std::string tag = ShortTag(n);
  if (tag == "!!null") return 0;
  if (tag != "!!int") return TypeError(n, "a whole number", key);
  // The tag test goes by shape and lets numbers of any length through, so an oversized one is
  // reported as out of range and not as a wrong type. 3000000000 fits long long but not a 32-bit
  // int, hence the second check.
  const auto v = ParseIntText(n.Scalar());
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return Error(LinePrefix(n) + std::string(key) + ": " + n.Scalar() + " is out of range");
  }
  return static_cast<int>(*v);
}

// The mask ignores the lowest bit and the plane, so it matches the last two code points of every
// plane: 0x1FFFF & 0xFFFE is 0xFFFE.
bool IsNoncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// Characters a plain scalar loses or changes: YAML's line breaks (a lone CR
// ends the line and leaves the value empty), and the other controls and the
// byte order mark, which YAML carries only escaped.
bool NeedsEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

// A key longer than this as written needs the explicit "? " form. The
// emitter measures the text before escaping, which can make it four times
// longer ("\x01" for one byte).
constexpr std::size_t kMaxImplicitKey = 1024;

Status WriteScalar(YAML::Emitter& out, std::string_view text, bool quoted, bool key) {
  // The whole text is checked before anything goes to the emitter, so a refused text leaves the
  // output as it was. The same pass turns quoting on when a character needs an escape.
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = DecodeRune(text, i);
    if (!rune) return Error("text is not valid UTF-8");
    if (IsNoncharacter(rune->first)) return Error("text holds a Unicode noncharacter");
    quoted = quoted || NeedsEscape(rune->first);
    i += rune->second;
  }
  // A plain scalar loses blanks at either end.
  quoted = quoted || (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (key) {
    // Two bytes are set aside for the quotes and the rest is divided by the worst growth of four:
    // (1024 - 2) / 4 = 255. A key of 256 bytes could reach 1026 when written, so it takes the long
    // form.
    if (text.size() > (kMaxImplicitKey - 2) / 4) out << YAML::LongKey;
    out << YAML::Key;
  }
  // The manipulator holds for the next scalar only, so it must come right before the text.
  if (quoted) out << YAML::DoubleQuoted;
  out << std::string(text);
  return {};
}

// Quotes what a reader would take for null, a boolean or a number.
Status WriteText(YAML::Emitter& out, const std::string& s, std::string_view path,
                 bool key = false) {
  const bool other_type =
      IsNullText(s) || IsBoolText(s) || IsOldBoolText(s) || IsIntText(s) || IsFloatText(s);
  if (Status st = WriteScalar(out, s, other_type, key); !st) {
    return Wrap("cannot write " + std::string(path), st.error());
  }
  return {};
}

// Refuses a key given twice in one mapping.
class KeyTracker {
 public:
  Status Add(const YAML::Node& key, const std::string& name) {
    // emplace keeps the first entry when the name is already there, so the message can point back
    // to the line of the first definition.
    const auto [pos, added] = lines_.emplace(name, key.Mark().line + 1);
    if (added) return {};
    return Error(LinePrefix(key) + "mapping key " + Quote(name) + " already defined at line " +
                 std::to_string(pos->second));
  }

 private:
  std::map<std::string, int, std::less<>> lines_;
};

// One key of a mapping with its reader and writer, bound to a record field.
struct Field {
  // A view, not a copy: the key must outlive the table, as the string literals used below do.
  std::string_view key;
  // The path is the dotted name for messages, such as "pki.ca".
  std::function<Status(const YAML::Node& value, const std::string& path)> read;
  std::function<Status(YAML::Emitter& out)> write;
};
using Fields = std::vector<Field>;

Status ReadMapping(const YAML::Node& n, std::string_view target, const std::string& path,
                   const Fields& fields) {
  // An empty document or a key without a value leaves the fields as they are.
  if (ShortTag(n) == "!!null") return {};
  // The top mapping has no path yet, so the message names the record type instead.
  if (!n.IsMap()) return TypeError(n, "a mapping", path.empty() ? target : path);
  KeyTracker seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;
    if (!key.IsScalar()) continue;
    const std::string& name = key.Scalar();
    // Runs before the lookup, so a repeated key is refused even when no field knows it.
    if (Status s = seen.Add(key, name); !s) return s;
    // A key without a matching field is ignored. Readers run in the order of the file, and the
    // first error stops the walk with the earlier fields already stored.
    for (const auto& f : fields) {
      if (f.key != name) continue;
      const std::string sub = path.empty() ? name : path + "." + name;
      if (Status s = f.read(it->second, sub); !s) return s;
      break;
    }
  }
  return {};
}

// Writes only the entries; the caller opens and closes the map, which lets Encode and GroupField
// share this.
Status WriteMapping(YAML::Emitter& out, const Fields& fields) {
  for (const auto& f : fields) {
    out << YAML::Key << std::string(f.key) << YAML::Value;
    if (Status s = f.write(out); !s) return s;
  }
  return {};
}

// A key with a null value clears the field, while a missing key never gets here and leaves it
// alone. The same holds for IntField, where null gives 0.
Field TextField(std::string_view key, std::string& field) {
  return {key,
          [&field](const YAML::Node& n, const std::string& path) -> Status {
            auto v = ReadText(n, path);
            if (!v) return v.error();
            field = std::move(*v);
            return {};
          },
          [&field, key](YAML::Emitter& out) -> Status { return WriteText(out, field, key); }};
}

Field IntField(std::string_view key, int& field) {
  return {key,
          [&field](const YAML::Node& n, const std::string& path) -> Status {
            auto v = ReadInt(n, path);
            if (!v) return v.error();
            field = *v;
            return {};
          },
          [&field](YAML::Emitter& out) -> Status {
            out << field;
            return {};
          }};
}

Field GroupField(std::string_view key, std::string_view target, Fields sub) {
  // Reader and writer share one table. Copying the Field, as building a Fields list does, then
  // copies a pointer and not the nested table.
  auto shared = std::make_shared<Fields>(std::move(sub));
  return {key,
          [shared, target](const YAML::Node& n, const std::string& path) {
            return ReadMapping(n, target, path, *shared);
          },
          [shared](YAML::Emitter& out) -> Status {
            out << YAML::BeginMap;
            if (Status s = WriteMapping(out, *shared); !s) return s;
            out << YAML::EndMap;
            return {};
          }};
}

Field TextMapField(std::string_view key, std::map<std::string, std::string>& field) {
  return {key,
          [&field](const YAML::Node& n, const std::string& path) -> Status {
            // Null keeps the entries already in the map. A mapping adds to them and replaces those
            // with the same key.
            if (ShortTag(n) == "!!null") return {};
            if (!n.IsMap()) return TypeError(n, "a mapping of strings", path);
            KeyTracker seen;
            for (auto it = n.begin(); it != n.end(); ++it) {
              // Keys go through ReadText too, so a null key becomes the empty string, and that
              // text is what the duplicate check compares.
              auto k = ReadText(it->first, path);
              if (!k) return k.error();
              if (Status s = seen.Add(it->first, *k); !s) return s;
              auto v = ReadText(it->second, path + "." + *k);
              if (!v) return v.error();
              field[*k] = std::move(*v);
            }
            return {};
          },
          [&field, key](YAML::Emitter& out) -> Status {
            // Written as {}, which reads back as an empty mapping.
            if (field.empty()) {
              out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
              return {};
            }
            out << YAML::BeginMap;
            for (const auto& [k, v] : field) {
              // Keys are quoted by the same rules as values, so an entry named "true" stays text
              // for other readers.
              if (Status s = WriteText(out, k, key, true); !s) return s;
              out << YAML::Value;
              if (Status s = WriteText(out, v, std::string(key) + "." + k); !s) return s;
            }
            out << YAML::EndMap;
            return {};
          }};
}

Fields CommonFields(CommonConfig& c) {
  // The order here is the order of the keys in written files. The log keys sit at the top level of
  // the YAML although the record groups them under Logging.
  return {
      GroupField("server", "ServerConfig",
                 {TextField("host", c.Server.Host), IntField("port", c.Server.Port)}),
      GroupField(
          "pki", "PKIConfig",
          {TextField("ca", c.PKI.CA), TextField("cert", c.PKI.Cert), TextField("key", c.PKI.Key)}),
      TextField("data_dir", c.DataDir),
      TextField("log_dir", c.Logging.Dir),
      TextField("log_level", c.Logging.Level),
      {"tls_min_version",
       [&c](const YAML::Node& n, const std::string&) -> Status {
         // The reader names its key in its own messages, so the path goes unused; the cipher list
         // works the same way.
         auto v = ReadTLSVersion(n);
         if (!v) return v.error();
         c.TLSMinVersion = *v;
         return {};
       },
       [&c](YAML::Emitter& out) { return WriteTLSVersion(out, c.TLSMinVersion); }},
      {"cipher_suites",
       [&c](const YAML::Node& n, const std::string&) -> Status {
         auto v = ReadCipherSuiteList(n);
         if (!v) return v.error();
         c.CipherSuites = std::move(*v);
         return {};
       },
       [&c](YAML::Emitter& out) { return WriteCipherSuiteList(out, c.CipherSuites); }},
  };
}

Fields HvBridgeFields(HvBridgeConfig& r) {
  // The common keys come first, and the references stay valid because they point into r, not into
  // the table.
  Fields f = CommonFields(r);
  f.push_back(TextField("client_id", r.ClientID));
  f.push_back(TextField("bridge_id", r.BridgeID));
  f.push_back(GroupField(
      "urls", "URLsConfig",
      {TextField("registration_url", r.URLs.RegistrationURL), TextField("sse_url", r.URLs.SSEURL),
       TextField("submission_url", r.URLs.SubmissionURL)}));
  f.push_back(TextMapField("adapters", r.Adapters));
  f.push_back(TextField("cloud_certs", r.CloudCerts));
  f.push_back(TextField("headers_path", r.HeadersPath));
  f.push_back(TextField("sse_timeout", r.SSETimeout));
  f.push_back(TextField("sse_idle_timeout", r.SSEIdleTimeout));
  f.push_back(IntField("sse_max_line_bytes", r.SSEMaxLineBytes));
  return f;
}

Fields KxAdapterFields(KxAdapterConfig& r) {
  Fields f = CommonFields(r);
  f.push_back(TextField("corvanedb", r.CorvaneDB));
  f.push_back(TextField("corvane_ca", r.CorvaneCA));
  f.push_back(GroupField("bridge", "BridgeConfig", {TextField("submit_url", r.Bridge.SubmitURL)}));
  f.push_back(IntField("pool_size", r.PoolSize));
  f.push_back(IntField("queue_size", r.QueueSize));
  return f;
}

Status Decode(std::string_view text, std::string_view target, const Fields& fields) {
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    // Errors from here are returned as they are; only exceptions get the "yaml: " prefix.
    return ReadMapping(doc, target, "", fields);
  } catch (const YAML::Exception& e) {
    // e.what() would carry yaml-cpp's own position wording, so the message is built from the bare
    // text and a line counted from one.
    std::string msg = "yaml: ";
    if (!e.mark.is_null()) msg += "line " + std::to_string(e.mark.line + 1) + ": ";
    return Error(msg + e.msg);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

Result<std::string> Encode(const Fields& fields) {
  YAML::Emitter out;
  // An empty cipher list is written as a null, which then appears as "null".
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::BeginMap;
  if (Status s = WriteMapping(out, fields); !s) return s.error();
  out << YAML::EndMap;
  // The emitter records a misuse instead of throwing, so one check at the end covers all the
  // writes above.
  if (!out.good()) return Error("yaml: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace

// Unlike WriteText, this does not quote text that looks like a number, a boolean or null; the
// caller has to ask for that through quoted.
Status WriteYAMLText(YAML::Emitter& out, std::string_view text, bool quoted) {
  return WriteScalar(out, text, quoted, false);
}

Status WriteYAMLKey(YAML::Emitter& out, std::string_view text, bool quoted) {
  return WriteScalar(out, text, quoted, true);
}

Result<TLSVersion> ReadTLSVersion(const YAML::Node& node) {
  if (ShortTag(node) == "!!null") return TLSVersion{0};
  // Any scalar will do: a plain 1.2 has the type of a float but is compared by its characters, so
  // "1.20" is refused.
  if (!node.IsScalar()) return TypeError(node, "a string", "tls_min_version");
  const std::string& text = node.Scalar();
  const std::string_view v = Trim(text);
  if (v == "1.2") return kVersionTLS12;
  if (v == "1.3") return kVersionTLS13;
  return Error("unsupported tls_min_version " + Quote(text) + ": must be \"1.2\" or \"1.3\"");
}

Status WriteTLSVersion(YAML::Emitter& out, TLSVersion version) {
  // An unset version is written as "1.2", so reading the output back gives kVersionTLS12 and not
  // 0. The quotes keep other readers from taking it for a float.
  if (version == 0 || version == kVersionTLS12) {
    out << YAML::DoubleQuoted << "1.2";
  } else if (version == kVersionTLS13) {
    out << YAML::DoubleQuoted << "1.3";
  } else {
    return Error("unsupported TLSVersion value " + std::to_string(version));
  }
  return {};
}

Result<CipherSuiteList> ReadCipherSuiteList(const YAML::Node& node) {
  if (ShortTag(node) == "!!null") return CipherSuiteList{};
  if (!node.IsSequence()) {
    return Error("cipher_suites must be a YAML list of cipher suite name strings");
  }
  CipherSuiteList list;
  for (const auto& item : node) {
    auto text = ReadText(item, "cipher_suites");
    if (!text) return text.error();
    // A view into text, valid for this round of the loop only.
    const std::string_view name = Trim(*text);
    const auto id = CipherSuiteID(name);
    if (!id) return Error("unsupported cipher suite " + Quote(name));
    list.push_back(*id);
  }
  return list;
}

Status WriteCipherSuiteList(YAML::Emitter& out, const CipherSuiteList& list) {
  if (list.empty()) {
    out << YAML::Null;
    return {};
  }
  // All names are looked up before the sequence is opened, so an unknown ID does not leave a
  // half-written list in the emitter.
  std::vector<std::string> names;
  for (const auto id : list) {
    const auto name = CipherSuiteName(id);
    if (!name) return Error("unsupported cipher suite ID " + std::to_string(id));
    names.emplace_back(*name);
  }
  out << YAML::BeginSeq;
  for (const auto& name : names) out << name;
  out << YAML::EndSeq;
  return {};
}

Status UnmarshalYAML(std::string_view text, HvBridgeConfig& record) {
  // Keys absent from the text keep the values the record came with, and a failure may leave it
  // partly filled.
  return Decode(text, "HvBridgeConfig", HvBridgeFields(record));
}

Status UnmarshalYAML(std::string_view text, KxAdapterConfig& record) {
  return Decode(text, "KxAdapterConfig", KxAdapterFields(record));
}

Result<std::string> MarshalYAML(const HvBridgeConfig& record) {
  // The table needs references it could write through, so it is bound to a copy and the caller's
  // record stays const.
  HvBridgeConfig copy = record;
  return Encode(HvBridgeFields(copy));
}

Result<std::string> MarshalYAML(const KxAdapterConfig& record) {
  KxAdapterConfig copy = record;
  return Encode(KxAdapterFields(copy));
}

}  // namespace common::config

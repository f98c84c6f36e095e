/*
 * Covers both directions of the YAML code: reading and writing TLS versions and cipher suite lists
 * on their own, then whole configuration records. Reading tests compare decoded values or exact
 * error texts with line numbers, and writing tests compare the full output. The round-trip tests
 * join the two by writing a record, reading the text back and requiring an equal record, with
 * strings chosen because plain YAML would lose them or take them for another type.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/config/yaml.hpp"
#include "core/strings.hpp"
#include "test_helpers.hpp"
#include "testsupport/matchers.hpp"

namespace common::config {
namespace {

using testsupport::HasErrorText;
using testsupport::IsOk;

// A null value and an absent key both read as 0, the unset version, while a quoted 'null' is
// ordinary text and is refused.
TEST(TLSVersionYAMLTest, Read) {
  struct Case {
    const char* yaml;
    TLSVersion want;
    std::string error;
  };
  // The value is compared as text, not as a number, so 1.20 is rejected although it equals 1.2.
  // Blanks around a good version are accepted, but an error quotes the text untrimmed, as in "
  // 1.1".
  const std::vector<Case> cases = {
      {"v: 1.2", 0x0303, ""},
      {"v: \"1.3\"", 0x0304, ""},
      {"v: ' 1.3 '", 0x0304, ""},
      {"v: ~", 0, ""},
      {"v:", 0, ""},
      {"w: 1.3", 0, ""},  // absent key
      {"v: 1.4", 0, R"(unsupported tls_min_version "1.4": must be "1.2" or "1.3")"},
      {"v: ' 1.1'", 0, R"(unsupported tls_min_version " 1.1": must be "1.2" or "1.3")"},
      {"v: 1.20", 0, R"(unsupported tls_min_version "1.20": must be "1.2" or "1.3")"},
      {"v: 'null'", 0, R"(unsupported tls_min_version "null": must be "1.2" or "1.3")"},
      {"v: [1.2]", 0, "line 1: tls_min_version: expected a string, found a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto got = ReadTLSVersion(YAML::Load(c.yaml)["v"]);
    testing::ExpectError(got, c.error);
    // The value may be read only on success; failed cases end with the error check above.
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TLSVersionYAMLTest, Write) {
  struct Case {
    TLSVersion version;
    std::string want;
  };
  // The version is written in quotes because a plain 1.2 is a floating point number to YAML
  // readers. Version 0 is written as "1.2", so it reads back as 0x0303 and not as 0.
  for (const auto& c :
       std::vector<Case>{{0, "\"1.2\""}, {0x0303, "\"1.2\""}, {0x0304, "\"1.3\""}}) {
    YAML::Emitter out;
    ASSERT_THAT(WriteTLSVersion(out, c.version), testsupport::IsOk());
    EXPECT_EQ(std::string(out.c_str()), c.want);
  }
  YAML::Emitter out;
  // The message gives the id in decimal: 0x0301 is 769.
  const Status s = WriteTLSVersion(out, 0x0301);
  ASSERT_THAT(s, HasErrorText("unsupported TLSVersion value 769"));
}

TEST(CipherSuiteListYAMLTest, Read) {
  struct Case {
    const char* yaml;
    CipherSuiteList want;
    std::string error;
  };
  // Order and duplicates are kept. Names are trimmed before the lookup, so an item of blanks is
  // reported as "", and so is a null item. Null, an absent key and an empty list all give an empty
  // result, but a single name outside a list is an error.
  const std::vector<Case> cases = {
      {"v: [TLS_AES_128_GCM_SHA256, ' TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 ']",
       {0x1301, 0xc02c},
       ""},
      {"v:\n  - TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\n  - TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\n",
       {0xc013, 0xc013},
       ""},
      {"v: []", {}, ""},
      {"v: null", {}, ""},
      {"w: x", {}, ""},
      {"v: TLS_AES_128_GCM_SHA256",
       {},
       "cipher_suites must be a YAML list of cipher suite name strings"},
      {"v: {a: b}", {}, "cipher_suites must be a YAML list of cipher suite name strings"},
      {"v: [TLS_RSA_WITH_AES_128_GCM_SHA256]",
       {},
       R"(unsupported cipher suite "TLS_RSA_WITH_AES_128_GCM_SHA256")"},
      {"v: [TLS_AES_128_GCM_SHA256, '  ']", {}, R"(unsupported cipher suite "")"},
      {"v: [~]", {}, R"(unsupported cipher suite "")"},
      {"v: [[TLS_AES_128_GCM_SHA256]]",
       {},
       "line 1: cipher_suites: expected a string, found a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto got = ReadCipherSuiteList(YAML::Load(c.yaml)["v"]);
    testing::ExpectError(got, c.error);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CipherSuiteListYAMLTest, Write) {
  {
    YAML::Emitter out;
    // An empty list is written as a null, and the emitter's default form for that is "~". The
    // format is set here to get the word "null".
    out.SetNullFormat(YAML::LowerNull);
    ASSERT_THAT(WriteCipherSuiteList(out, {}), testsupport::IsOk());
    EXPECT_EQ(std::string(out.c_str()), "null");
  }
  {
    YAML::Emitter out;
    ASSERT_THAT(WriteCipherSuiteList(out, {0xcca9, 0x1301}), testsupport::IsOk());
    EXPECT_EQ(std::string(out.c_str()),
              "- TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n- TLS_AES_128_GCM_SHA256");
  }
  YAML::Emitter out;
  // The first id is valid, so this shows that one unknown id fails the whole call. 0x1234 is 4660
  // in decimal.
  const Status s = WriteCipherSuiteList(out, {0x1301, 0x1234});
  ASSERT_THAT(s, HasErrorText("unsupported cipher suite ID 4660"));
}

TEST(RecordYAMLTest, ReadsEveryKey) {
  const char* text = R"(server:
  host: 0.0.0.0
  port: 8443
pki: {ca: /ssl/ca.crt, cert: /ssl/server.crt, key: /ssl/server.key}
data_dir: /data
log_dir: /logs
log_level: debug
tls_min_version: "1.3"
cipher_suites: [TLS_AES_128_GCM_SHA256]
client_id: c-1
bridge_id: b-1
urls:
  registration_url: https://cloud/register
  sse_url: https://cloud/events
  submission_url: https://cloud/submit
adapters:
  kx-1: https://localhost:9443/bridge/v1/event
  "2": https://other
cloud_certs: /certs.pem
headers_path: /headers.yaml
sse_timeout: 5m
sse_idle_timeout: 90s
sse_max_line_bytes: 0x10000
unknown_key: {ignored: [1, 2]}
)";
  // Compared as a whole record below, so a key that is read into the wrong field, or not at all,
  // fails the test. The unknown key must be skipped without an error.
  HvBridgeConfig got;
  ASSERT_THAT(UnmarshalYAML(text, got), testsupport::IsOk());
  HvBridgeConfig want;
  want.Server = {"0.0.0.0", 8443};
  want.PKI = {"/ssl/ca.crt", "/ssl/server.crt", "/ssl/server.key"};
  want.DataDir = "/data";
  want.Logging = {"/logs", "debug"};
  want.TLSMinVersion = 0x0304;
  want.CipherSuites = {0x1301};
  want.ClientID = "c-1";
  want.BridgeID = "b-1";
  want.URLs = {"https://cloud/register", "https://cloud/events", "https://cloud/submit"};
  // The quoted "2" in the text is a mapping key like any other and stays a string.
  want.Adapters = {{"kx-1", "https://localhost:9443/bridge/v1/event"}, {"2", "https://other"}};
  want.CloudCerts = "/certs.pem";
  want.HeadersPath = "/headers.yaml";
  want.SSETimeout = "5m";
  want.SSEIdleTimeout = "90s";
  // The text gives this in hexadecimal: 0x10000 is 65536.
  want.SSEMaxLineBytes = 65536;
  EXPECT_EQ(got, want);
}

TEST(RecordYAMLTest, StrictDecodingErrors) {
  struct Case {
    const char* yaml;
    std::string error;  // empty: decodes
  };
  // Text fields take any scalar, so log_level: 3 decodes, but number fields refuse quoted text and
  // text tagged !!str. 99999999999 is a whole number yet too big for the field, which gives a
  // range error instead. Repeated keys are caught even when the record does not know them, and a
  // plain and a quoted spelling count as the same key. An error about the document itself names
  // the record type, since there is no key to name.
  const std::vector<Case> cases = {
      {"", ""},
      {"# only a comment\n", ""},
      {"~", ""},
      {"server: ~\npool_size: ~", ""},
      {"log_level: 3", ""},  // any scalar is text
      {"corvanedb: true", ""},
      {"server:\n  port: \"8443\"",
       R"(line 2: server.port: expected a whole number, found "8443")"},
      {"pool_size: 1.5", "line 1: pool_size: expected a whole number, found 1.5"},
      {"pool_size: true", "line 1: pool_size: expected a whole number, found true"},
      {"queue_size: !!str 4", R"(line 1: queue_size: expected a whole number, found "4")"},
      {"queue_size: 99999999999", "line 1: queue_size: 99999999999 is out of range"},
      {"corvane_ca: [a, b]", "line 1: corvane_ca: expected a string, found a list"},
      {"corvane_ca: {a: b}", "line 1: corvane_ca: expected a string, found a mapping"},
      {"bridge: https://x", R"(line 1: bridge: expected a mapping, found "https://x")"},
      {"just text", R"(line 1: KxAdapterConfig: expected a mapping, found "just text")"},
      {"log_dir: /a\nlog_level: x\nlog_dir: /b",
       R"(line 3: mapping key "log_dir" already defined at line 1)"},
      {"other: 1\n'other': 2", R"(line 2: mapping key "other" already defined at line 1)"},
      {"bridge:\n  submit_url: a\n  submit_url: b",
       R"(line 3: mapping key "submit_url" already defined at line 2)"},
      {"server: [1, 2", "yaml: line 1: end of sequence flow not found"},
      {"a: b\n c: d", "yaml: line 2: illegal map value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // A new record for each case; only the status is checked, not what was decoded.
    KxAdapterConfig r;
    const Status s = UnmarshalYAML(c.yaml, r);
    testing::ExpectError(s, c.error);
  }
}

// Adapter names are chosen by the user and not fixed by the record, so this map needs its own
// check that a repeated key is refused and not merged.
TEST(RecordYAMLTest, DuplicateAdapterKey) {
  HvBridgeConfig r;
  const Status s = UnmarshalYAML("adapters:\n  kx: https://a\n  kx: https://b\n", r);
  ASSERT_THAT(s, HasErrorText(R"(line 3: mapping key "kx" already defined at line 2)"));
}

// The TLS version, the cipher suites and the three SSE settings are left at their defaults, so the
// writing test also shows how unset fields come out.
HvBridgeConfig SetupBridgeRecord() {
  HvBridgeConfig r;
  r.Server = {"localhost", 8443};
  r.PKI = {"/etc/halvern/hv-bridge/ssl/ca.crt", "/etc/halvern/hv-bridge/ssl/server.crt",
           "/etc/halvern/hv-bridge/ssl/server.key"};
  r.DataDir = "/opt/halvern/hv-bridge/data";
  r.Logging = {"/var/log/halvern/hv-bridge", "info"};
  r.ClientID = "client-7";
  r.BridgeID = "bridge-7";
  r.URLs = {"https://sky/register", "https://sky/events", "https://sky/responses"};
  r.Adapters = {{"kx-7", "https://localhost:9443/bridge/v1/event"}};
  r.CloudCerts = "/etc/halvern/hv-bridge/client.cert";
  r.HeadersPath = "/etc/halvern/hv-bridge/headers.yaml";
  return r;
}

TEST(RecordYAMLTest, WritesEveryKeyInFieldOrder) {
  const auto text = MarshalYAML(SetupBridgeRecord());
  ASSERT_THAT(text, IsOk());
  // Unset fields are written and not skipped: the suites become null, the timeouts "" and the line
  // limit 0. The comparison covers the whole text, including indentation and the final line break.
  EXPECT_EQ(*text, R"(server:
  host: localhost
  port: 8443
pki:
  ca: /etc/halvern/hv-bridge/ssl/ca.crt
  cert: /etc/halvern/hv-bridge/ssl/server.crt
  key: /etc/halvern/hv-bridge/ssl/server.key
data_dir: /opt/halvern/hv-bridge/data
log_dir: /var/log/halvern/hv-bridge
log_level: info
tls_min_version: "1.2"
cipher_suites: null
client_id: client-7
bridge_id: bridge-7
urls:
  registration_url: https://sky/register
  sse_url: https://sky/events
  submission_url: https://sky/responses
adapters:
  kx-7: https://localhost:9443/bridge/v1/event
cloud_certs: /etc/halvern/hv-bridge/client.cert
headers_path: /etc/halvern/hv-bridge/headers.yaml
sse_timeout: ""
sse_idle_timeout: ""
sse_max_line_bytes: 0
)");
}

TEST(RecordYAMLTest, WritesAdapterRecord) {
  KxAdapterConfig r;
  r.Server = {"localhost", 9443};
  r.Logging.Level = "info";
  // Set to a real version because the record is read back below. An unset 0 would be written as
  // "1.2", return as 0x0303 and make the records differ.
  r.TLSMinVersion = 0x0304;
  r.CipherSuites = {0xc02f};
  r.CorvaneDB = "https://corvane:8081";
  r.Bridge.SubmitURL = "https://localhost:8443/bridge/v1/submit";
  const auto text = MarshalYAML(r);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"(server:
  host: localhost
  port: 9443
pki:
  ca: ""
  cert: ""
  key: ""
data_dir: ""
log_dir: ""
log_level: info
tls_min_version: "1.3"
cipher_suites:
  - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
corvanedb: https://corvane:8081
corvane_ca: ""
bridge:
  submit_url: https://localhost:8443/bridge/v1/submit
pool_size: 0
queue_size: 0
)");
  // Decoding the expected text closes the loop: the empty strings and zeros written above must
  // come back as the same defaults.
  KxAdapterConfig back;
  ASSERT_THAT(UnmarshalYAML(*text, back), testsupport::IsOk());
  EXPECT_EQ(back, r);
}

// Each fault is cleared before the next is set, so a single bad field accounts for each error. The
// ids are again shown in decimal: 0x0302 is 770 and 0x002f is 47.
TEST(RecordYAMLTest, WriterErrorsAreReturned) {
  HvBridgeConfig r;
  r.TLSMinVersion = 0x0302;
  auto text = MarshalYAML(r);
  ASSERT_THAT(text, HasErrorText("unsupported TLSVersion value 770"));
  r.TLSMinVersion = 0;
  r.CipherSuites = {0x002f};
  text = MarshalYAML(r);
  ASSERT_THAT(text, HasErrorText("unsupported cipher suite ID 47"));
  r.CipherSuites = {};
  // The byte 0xff never occurs in UTF-8. For a map entry the message names both the field and the
  // key.
  r.Adapters = {{"kx", "https://h\xff/"}};
  text = MarshalYAML(r);
  ASSERT_THAT(text, HasErrorText("cannot write adapters.kx: text is not valid UTF-8"));
  r.Adapters = {};
  // 0xc3 starts a two-byte character, but the string ends there, so the sequence is incomplete.
  r.Server.Host = "h\xc3";
  text = MarshalYAML(r);
  ASSERT_THAT(text, HasErrorText("cannot write host: text is not valid UTF-8"));
  // The emitter would write U+FFFD in its place once the text is quoted.
  r.Server.Host = " \xef\xbf\xbe";
  // These bytes are well-formed UTF-8 for U+FFFE, so the encoding check alone would let them
  // through. The leading blank is what forces the quotes.
  text = MarshalYAML(r);
  ASSERT_THAT(text, HasErrorText("cannot write host: text holds a Unicode noncharacter"));
}

// Writes r, reads the text back into an equal record and returns the text.
std::string ExpectRoundTrip(const HvBridgeConfig& r) {
  const auto text = MarshalYAML(r);
  // The ASSERT macros return without a value and cannot be used in a function that returns a
  // string. Hence the non-fatal check, followed by an early return of an empty text that callers
  // can test for.
  EXPECT_THAT(text, IsOk());
  if (!text.ok()) return {};
  HvBridgeConfig back;
  const Status s = UnmarshalYAML(*text, back);
  // The written text is added to the failure message, since the cause usually lies in how a string
  // was quoted.
  EXPECT_THAT(s, testsupport::IsOk()) << *text;
  EXPECT_EQ(back, r) << *text;
  return *text;
}

// What a plain scalar would lose or change: a lone CR ends the line and
// leaves the value empty; other controls, line breaks and the byte order mark
// must be escaped; blanks at either end are dropped.
TEST(RecordYAMLTest, ControlCharactersAndBlanksRoundTrip) {
  // The length is passed for "a\0b" because a string built from the literal alone would stop at
  // the zero byte. Each \x01 takes four characters when escaped, so the last text grows from 300
  // to 1200.
  const std::vector<std::string> texts = {
      "\r", "a\rb", "x\r", "\r\n", "\n", "a\nb", "\t", " ", "  a  ", std::string("a\0b", 3), "\x01",
      "\x7f", "\x1b[0m", "\u0085", "\u009f", "a\u2028b", "\uFEFFa", "caf\u00e9", "\U0001F511",
      // Four times as long once escaped: past the longest key written without "? ".
      std::string(300, '\x01')};
  for (const auto& t : texts) {
    // Quoted so that control characters stay readable in the failure output.
    SCOPED_TRACE(Quote(t));
    HvBridgeConfig r;
    // Needed in a round trip: an unset version would come back as 0x0303 and the records would
    // never be equal.
    r.TLSMinVersion = kVersionTLS12;
    // The text is tried as a nested value, a top-level value, a map key and a map value, since
    // keys and values can be quoted under different rules.
    r.PKI.CA = t;
    r.SSETimeout = t;
    r.Adapters[t] = t;
    ExpectRoundTrip(r);
  }
}

TEST(RecordYAMLTest, TextsThatLookLikeOtherTypesRoundTrip) {
  const std::vector<std::string> texts = {
      "",      "true", "False",  "yes",     "off",
      "null",  "~",    "8443",   "-1",      "0x1F",
      "0o17",  "1.5",  "1e3",    ".inf",    ".NaN",
      "a: b",  "- x",  "#c",     " lead",   "trail ",
      "a\nb",  "'q'",  "\"dq\"", "ünï",     "@x",
      "*x",    "&x",   "!x",     "%x",      "{x}",
      "[x]",   "|",    ">",      "?",       "x #y",
      "tab\t", ":",    "-",      "\\",      "a,b",
      "1.",    ".5",   "+2",     "-3.5E+2", "99999999999999999999",
      "1.2.3", "e3",   "."};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    HvBridgeConfig r;
    r.TLSMinVersion = kVersionTLS12;
    r.Server.Host = t;
    r.Logging.Level = t;
    // The empty text is tried only as a value, not as an adapter name.
    if (!t.empty()) r.Adapters[t] = t;
    const std::string text = ExpectRoundTrip(r);
    // Stops before the text is parsed again, because an empty result means that writing already
    // failed.
    ASSERT_FALSE(text.empty());
    // A text that reads as another type must be written quoted.
    const YAML::Node host = YAML::Load(text)["server"]["host"];
    // The round trip alone would miss absent quotes here, as the reader takes any scalar as text
    // and a plain 8443 would still come back equal. Other YAML readers would see a number. Texts
    // such as "1.2.3" and "e3" are left out because they do not form a number.
    static const std::set<std::string> kOtherTypes = {
        "",     "true", "False", "yes",     "off",
        "null", "~",    "8443",  "-1",      "0x1F",
        "0o17", "1.5",  "1e3",   ".inf",    ".NaN",
        "1.",   ".5",   "+2",    "-3.5E+2", "99999999999999999999"};
    // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?", so the tag tells whether
    // quotes were written.
    if (kOtherTypes.count(t) != 0) {
      EXPECT_EQ(host.Tag(), "!") << text;
    }
  }
}

}  // namespace
}  // namespace common::config

/*
 * Talks to a deploy service with a token in a header: one call starts deploys, the other fetches
 * the status, and both return indented JSON text for printing. Each builds an operation and hands
 * it to Send, which makes a new runtime, adds the token, submits, and lets only a 200 answer
 * through. Other statuses are decoded as an error record and passed to the caller's callback,
 * which names the operation in the message. Deploy entries pass through a typed struct and back,
 * while the status is written as received apart from member order.
 */
#include "kxsdk/code_client.hpp"

#include <cctype>
#include <limits>
#include <map>

#include "core/wrong_kind.hpp"
#include "kxsdk/log.hpp"

namespace kxsdk::code {

namespace {

using common::Error;
using json::Value;
using runtime::ErrorRecord;

constexpr std::string_view kAuthHeader = "X-Authentication";

// One entry of the deploy answer, as the client knows it.
struct DeployItem {
  std::string deploy_signature;
  std::string environment;
  std::optional<ErrorRecord> error;
  std::optional<Value> file_sync;
  // Zero stands for an absent id as well, and ItemJson then writes no id.
  std::int64_t id = 0;
  std::string status;
};

// Free-form values are written with their object members sorted by key.
Value Sorted(const Value& v) {
  Value out = v;
  if (v.kind == Value::Kind::kArray) {
    for (auto& item : out.items) item = Sorted(item);
  } else if (v.kind == Value::Kind::kObject) {
    // The map both sorts and removes repeats: a later member overwrites an earlier one, so
    // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. Array items keep their order.
    std::map<std::string, Value> last;
    for (const auto& [k, m] : v.members) last[k] = Sorted(m);
    out.members.assign(last.begin(), last.end());
  }
  return out;
}

common::Result<std::int64_t> ToInt64(const Value& v, std::string_view field) {
  if (v.kind != Value::Kind::kNumber) {
    return runtime::TypeError(field, "a whole number", common::JsonKindInWords(v.KindName()));
  }
  // Works on the number's text, so nothing is rounded through a double: "-12" is accepted, while
  // "1.5" and "1e3" fail the digit check although 1e3 is a whole value.
  const std::string& t = v.text;
  bool digits = !t.empty();
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!(std::isdigit(static_cast<unsigned char>(t[i])) != 0 || (i == 0 && t[i] == '-'))) {
      digits = false;
    }
  }
  if (digits) {
    try {
      std::size_t used = 0;
      // stoll throws for a value beyond 64 bits, such as 9223372036854775808. The catch lets it
      // fall through to the type error below, which quotes the number itself as what was found.
      long long n = std::stoll(t, &used);
      if (used == t.size()) return static_cast<std::int64_t>(n);
    } catch (const std::exception&) {
    }
  }
  return runtime::TypeError(field, "a whole number", t);
}

common::Result<std::optional<DeployItem>> ToItem(const Value& v) {
  constexpr std::string_view kRecord = "DeployOKBodyItems0";
  // A null entry is valid and gives an empty optional, unlike an error; the caller writes it back
  // as null, so positions in the list are kept.
  if (v.IsNull()) return std::optional<DeployItem>();
  if (v.kind != Value::Kind::kObject) {
    return common::WrongKind(kRecord, "an object", common::JsonKindInWords(v.KindName()));
  }
  DeployItem item;
  auto sig = runtime::StringMember(v, kRecord, "deploy-signature");
  if (!sig) return sig.error();
  item.deploy_signature = *sig;
  auto env = runtime::StringMember(v, kRecord, "environment");
  if (!env) return env.error();
  item.environment = *env;
  // For error, file-sync and id, an explicit null counts the same as a missing member.
  if (const Value* e = runtime::Member(v, "error"); e != nullptr && !e->IsNull()) {
    auto rec = runtime::ToErrorRecord(*e);
    if (!rec) return rec.error();
    item.error = *rec;
  }
  if (const Value* f = runtime::Member(v, "file-sync"); f != nullptr && !f->IsNull()) {
    item.file_sync = *f;
  }
  if (const Value* id = runtime::Member(v, "id"); id != nullptr && !id->IsNull()) {
    auto n = ToInt64(*id, "DeployOKBodyItems0.id");
    if (!n) return n.error();
    item.id = *n;
  }
  auto status = runtime::StringMember(v, kRecord, "status");
  if (!status) return status.error();
  item.status = *status;
  return std::optional<DeployItem>(std::move(item));
}

// Writes only what the struct holds: members that ToItem does not read are dropped, and empty
// strings, a zero id and unset optionals are left out. The fixed order of the calls is the order
// in the output.
Value ItemJson(const DeployItem& item) {
  std::vector<std::pair<std::string, Value>> m;
  if (!item.deploy_signature.empty()) {
    m.emplace_back("deploy-signature", Value::String(item.deploy_signature));
  }
  if (!item.environment.empty()) m.emplace_back("environment", Value::String(item.environment));
  if (item.error) m.emplace_back("error", Sorted(item.error->ToJson()));
  if (item.file_sync) m.emplace_back("file-sync", Sorted(*item.file_sync));
  if (item.id != 0) {
    Value id;
    id.kind = Value::Kind::kNumber;
    id.text = std::to_string(item.id);
    m.emplace_back("id", std::move(id));
  }
  if (!item.status.empty()) m.emplace_back("status", Value::String(item.status));
  return Value::Object(std::move(m));
}

std::string DefaultText(std::string_view op, int code, std::string_view name,
                        const ErrorRecord& rec) {
  return std::string(op) + "[" + std::to_string(code) + "] " + std::string(name) + "  " +
         rec.Render();
}

// The Error record of an answer other than 200; an empty body is accepted.
common::Result<ErrorRecord> ReadDefault(runtime::Consumer consumer, const runtime::Answer& answer) {
  // The record is read whatever the status, so a body that does not decode is reported as a
  // decoding error and the caller's callback never runs.
  auto v = runtime::DecodeRecord(consumer, answer, "Error");
  if (!v) return v.error();
  return runtime::ToErrorRecord(*v);
}

// The error of an answer other than 200: the Default record's text in an
// unexpected-success error for 2xx, else the message and its details.
template <class Detail>
Error DefaultError(std::string_view op, std::string_view name, const ErrorRecord& rec, int status) {
  std::string text = DefaultText(op, status, name, rec);
  // For 2xx the text goes into the returned error itself, so it is not logged; for other codes the
  // full text goes to the debug log and the user gets the shorter message.
  if (status >= 200 && status < 300) return runtime::UnexpectedSuccess(status, text);
  log::Debug(text);
  return Error::WithDetail(std::string(op) + "[" + std::to_string(status) + "] " + rec.msg + "\n" +
                               json::PrettyPrintPayload(rec.details ? &*rec.details : nullptr),
                           Detail{status, rec});
}

}  // namespace

// Flags that are false and an empty environment list are left out of the body, so default
// arguments give an empty object. A dry run of one environment gives
// {"dry_run":true,"environments":["x"]}.
Value DeployBody(const DeployArgs& args) {
  std::vector<std::pair<std::string, Value>> m;
  if (args.all_environments) m.emplace_back("deploy-all", Value::Bool(true));
  if (args.dry_run) m.emplace_back("dry_run", Value::Bool(true));
  if (!args.environments.empty()) {
    std::vector<Value> names;
    for (const auto& e : args.environments) names.push_back(Value::String(e));
    m.emplace_back("environments", Value::Array(std::move(names)));
  }
  if (args.wait) m.emplace_back("wait", Value::Bool(true));
  return Value::Object(std::move(m));
}

common::Result<runtime::Runtime> CorvaneCode::GetClient() const {
  auto url = platform::http::ParseUrl(settings_.service_url);
  if (!url) return url.error();
  // Over plain http the token header would travel unencrypted, so such a URL is refused before a
  // transport is made.
  if (url->scheme != "https") return Error("Unsupported protocol scheme: " + url->scheme);
  auto transport = tls::Transport::New(settings_.use_cn_verification, {settings_.cacert});
  if (!transport) return transport.error();
  runtime::Runtime rt = runtime::FromUrl(*url, *transport);
  rt.debug = log::GetLogLevel() == log::LogLevel::kDebug;
  rt.dump = dump_;
  // The token travels in this header and not in the body, so it is the header that a debug dump
  // has to mask.
  rt.masked_headers = {std::string(kAuthHeader)};
  return rt;
}

common::Result<std::pair<runtime::Answer, runtime::Consumer>> CorvaneCode::Send(
    runtime::Operation op, const DefaultErrorFn& on_default) const {
  auto rt = GetClient();
  if (!rt) return rt.error();
  // Added here and not by the callers, so an operation passed to Send need not carry the token
  // itself.
  op.headers.emplace_back(kAuthHeader, settings_.token);
  auto answer = runtime::Submit(*rt, op);
  if (!answer) return answer.error();
  auto consumer = runtime::ChooseConsumer(*answer);
  if (!consumer) return consumer.error();
  if (answer->status != 200) {
    auto rec = ReadDefault(*consumer, *answer);
    if (!rec) return rec.error();
    // The callback only builds the error; returning it ends Send as a failure, so a caller that
    // gets a value knows the status was 200.
    return on_default(*rec, answer->status);
  }
  return std::pair{std::move(*answer), *consumer};
}

common::Result<std::string> CorvaneCode::DeployWithErrorDetails(const DeployArgs& args) const {
  constexpr std::string_view kOp = "[POST /deploys]";
  runtime::Operation op;
  op.method = "POST";
  op.path = "/deploys";
  op.accept = "application/json";
  op.content_type = "application/json";
  op.body = json::Marshal(DeployBody(args));
  // Capturing by reference is sound because Send calls the lambda before it returns and does not
  // store it.
  auto sent = Send(std::move(op), [&](const ErrorRecord& rec, int status) {
    return DefaultError<DeployDefault>(kOp, "Deploy default", rec, status);
  });
  if (!sent) return sent.error();
  auto v = runtime::DecodeRecord(sent->second, sent->first, "DeployOKBody");
  if (!v) return v.error();
  // An empty body and a JSON null both arrive here and print as "null"; a dry run still logs its
  // heading, with no names after it.
  if (v->IsNull()) {
    if (args.dry_run) log::Info("Found the following environments: ");
    return json::MarshalIndent(Value{}, "", "  ");
  }
  if (v->kind != Value::Kind::kArray) {
    return common::WrongKind("DeployOKBody", "a list of DeployOKBodyItems0",
                             common::JsonKindInWords(v->KindName()));
  }
  std::vector<Value> written;
  std::string names;
  for (std::size_t i = 0; i < v->items.size(); ++i) {
    auto item = ToItem(v->items[i]);
    if (!item) return item.error();
    // The separator depends on the position, not on the name, so a null entry still takes its
    // place in the list: "a", null, "b" gives "a, , b".
    if (i > 0) names += ", ";
    if (*item) names += (*item)->environment;
    written.push_back(*item ? ItemJson(**item) : Value{});
  }
  // Logged after the loop, so an entry that fails to decode returns its error before any names are
  // shown.
  if (args.dry_run) log::Info("Found the following environments: " + names);
  return json::MarshalIndent(Value::Array(std::move(written)), "", "  ");
}

common::Result<std::string> CorvaneCode::GetStatusWithErrorDetails() const {
  constexpr std::string_view kOp = "[GET /status]";
  runtime::Operation op;
  op.method = "GET";
  op.path = "/status";
  op.accept = "text/json";
  auto sent = Send(std::move(op), [&](const ErrorRecord& rec, int status) {
    return DefaultError<GetStatusDefault>(kOp, "getStatus default", rec, status);
  });
  if (!sent) return sent.error();
  auto v = runtime::DecodeRecord(sent->second, sent->first, "status");
  if (!v) return v.error();
  // The status has no typed record: any JSON value is accepted, and sorting makes the output
  // independent of the member order in the answer.
  return json::MarshalIndent(Sorted(*v), "", "  ");
}

}  // namespace kxsdk::code

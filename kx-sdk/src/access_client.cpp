/*
 * Logs a user in to the token service: posts the credentials once and returns the token or an
 * error worded for the user. Login first has GetClient check the URL and build a runtime, then
 * LoginOperation sends the request and attaches a typed detail to the refusals it recognises.
 * ErrorHandling reads that detail back to pick the wording, so a new kind of refusal needs a
 * change in both. Nothing is kept between calls; a login builds its own transport.
 */
#include "kxsdk/access_client.hpp"

#include "core/wrong_kind.hpp"
#include "kxsdk/log.hpp"

namespace kxsdk::access {

namespace {

using common::Error;
using json::Value;

constexpr std::string_view kOp = "[POST /auth/token]";

// Code, name and payload are joined so that a 401 reads "[POST /auth/token][401]
// loginUnauthorized", two spaces, then the rendered record.
std::string OpText(int code, std::string_view name, const std::string& payload) {
  return std::string(kOp) + "[" + std::to_string(code) + "] " + std::string(name) + "  " + payload;
}

// One login request; the refusals come back as errors with their details.
common::Result<std::string> LoginOperation(const runtime::Runtime& rt, const Value& body) {
  runtime::Operation op;
  op.method = "POST";
  op.path = "/auth/token";
  op.accept = "application/json";
  op.content_type = "application/json";
  op.body = json::Marshal(body);
  auto answer = runtime::Submit(rt, op);
  if (!answer) return answer.error();
  auto consumer = runtime::ChooseConsumer(*answer);
  if (!consumer) return consumer.error();

  const int code = answer->status;
  if (code == 200) {
    auto v = runtime::DecodeRecord(*consumer, *answer, "LoginOKBody");
    if (!v) return v.error();
    // An empty or null body is no error at this point: the empty string goes up to Login, which
    // reports the missing token.
    if (v->IsNull()) return std::string();
    if (v->kind != Value::Kind::kObject) {
      return common::WrongKind("LoginOKBody", "an object", common::JsonKindInWords(v->KindName()));
    }
    return runtime::StringMember(*v, "LoginOKBody", "token");
  }
  if (code == 400 || code == 401) {
    auto v = runtime::DecodeRecord(*consumer, *answer, "Error");
    if (!v) return v.error();
    auto rec = runtime::ToErrorRecord(*v);
    if (!rec) return rec.error();
    if (code == 400) {
      return Error::WithDetail(OpText(code, "loginBadRequest", rec->Render()),
                               LoginBadRequest{code, *rec});
    }
    return Error::WithDetail(OpText(code, "loginUnauthorized", rec->Render()),
                             LoginUnauthorized{code, *rec});
  }
  auto text = runtime::DecodeText(*consumer, *answer);
  if (!text) return text.error();
  std::string default_text = OpText(code, "login default", *text);
  // Codes such as 204 end as errors too, since only a 200 answer is read for a token.
  if (code >= 200 && code < 300) return runtime::UnexpectedSuccess(code, default_text);
  return Error::WithDetail(default_text, LoginDefault{code, *text});
}

Error ErrorHandling(const Error& err) {
  // Points into the detail held by err, so it is valid only while err lives. It stays null for
  // LoginDefault, whose payload is plain text, and for errors without one of these details, such
  // as a failed send, which end as "Unknown error: ".
  const runtime::ErrorRecord* rec = nullptr;
  if (const auto* u = err.As<LoginUnauthorized>()) rec = &u->payload;
  if (const auto* b = err.As<LoginBadRequest>()) rec = &b->payload;
  if (rec != nullptr) {
    log::Debug(err.Text());
    return Error("Received an error while trying to request the token. The error was " + rec->kind +
                 ": " + rec->msg);
  }
  if (const auto* d = err.As<LoginDefault>()) {
    log::Debug(err.Text());
    return Error(
        "Received an error while trying to request the token. The error with status code " +
        std::to_string(d->code) + " was " + d->payload);
  }
  return Error("Unknown error: " + err.Text());
}

}  // namespace

common::Result<runtime::Runtime> CorvaneAccess::GetClient() const {
  if (settings_.url.empty()) {
    return Error(
        "Please provide the service URL. For example, `corvane-access login [username] "
        "--service-url https://<HOSTNAME OF CORVANE ENTERPRISE CONSOLE>:4433/rbac-ap`");
  }
  auto url = platform::http::ParseUrl(settings_.url);
  if (!url) return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    return Error("Unsupported protocol scheme: " + url->scheme);
  }
  auto transport = tls::Transport::New(settings_.use_cn_verification, {settings_.cacert});
  if (!transport) return transport.error();
  runtime::Runtime rt = runtime::FromUrl(*url, *transport);
  // Only the exact debug level turns dumps on; the lower trace level does not.
  rt.debug = log::GetLogLevel() == log::LogLevel::kDebug;
  rt.dump = dump_;
  // Without these names a dump would show the password of the request and the token of the answer.
  rt.masked_members = {"password", "token"};
  return rt;
}

common::Result<std::string> CorvaneAccess::Login() const {
  auto rt = GetClient();
  if (!rt) return rt.error();
  // Empty settings are left out instead of being sent as empty strings: with just a login and a
  // password set, the body has two members.
  std::vector<std::pair<std::string, Value>> members;
  if (!settings_.label.empty()) members.emplace_back("label", Value::String(settings_.label));
  if (!settings_.lifetime.empty()) {
    members.emplace_back("lifetime", Value::String(settings_.lifetime));
  }
  if (!settings_.login.empty()) members.emplace_back("login", Value::String(settings_.login));
  if (!settings_.password.empty()) {
    members.emplace_back("password", Value::String(settings_.password));
  }
  auto token = LoginOperation(*rt, Value::Object(std::move(members)));
  if (!token) {
    log::Debug(token.error().Text());
    return ErrorHandling(token.error());
  }
  if (token->empty()) {
    return Error("The response did not contain a token. Rerun with --debug to see full body");
  }
  return token;
}

}  // namespace kxsdk::access

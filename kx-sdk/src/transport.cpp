#include "kxsdk/transport.hpp"

#include <algorithm>
#include <cctype>

#include "core/os_error.hpp"
#include "core/strings.hpp"
#include "kxsdk/log.hpp"
#include "platform/http/url.hpp"

namespace kxsdk::tls {

namespace {

namespace http = platform::http;

}  // namespace

common::Result<std::shared_ptr<Transport>> Transport::New(bool use_cn_verification,
                                                          const Options& options) {
  std::shared_ptr<Transport> t(new Transport());
  if (!options.ca_file.empty()) {
    auto pem = common::ReadWholeFile(options.ca_file);
    if (!pem) return common::Error("tls client ca: " + pem.error().Text(), pem.error());
    // Only the file's certificates are trusted; none at all fails every server.
    t->roots_ = http::ParseCertificates(*pem);
    t->system_roots_ = false;
  }
  t->cn_mode_ = use_cn_verification;
  t->proxy_ = http::ProxySettings::FromEnvironment();
  if (auto st = t->Build(); !st) return st.error();
  return t;
}

common::Status Transport::Build() {
  http::ClientOptions o;
  o.tls.system_roots = system_roots_;
  o.tls.roots = roots_;
  o.tls.min_version = http::TlsVersion::kTls12;
  o.proxy = proxy_;
  o.http_version = http::HttpVersion::kHttp11;
  if (cn_mode_) {
    // The chain is still verified against the roots; the name check is the
    // subject's common name against the host, byte for byte.
    o.tls.check_host_name = false;
    o.tls.verify_hook = [](const http::PeerCertificates& peer) -> common::Status {
      std::string cn = http::SubjectCommonName(peer.leaf.get());
      if (cn != peer.host) {
        return common::Error("invalid certificate name " + common::Quote(cn) + ", expected " +
                             common::Quote(peer.host));
      }
      return {};
    };
  }
  auto client = http::Client::New(std::move(o));
  if (!client) return client.error();
  client_ = std::move(*client);
  return {};
}

bool Transport::Proxied(std::string_view scheme, std::string_view host) const {
  return proxy_.UsesProxy(scheme, host);
}

common::Result<http::Response> Transport::Do(const http::Request& request) {
  auto resp = client_->Do(common::Context::Background(), request);
  if (resp.ok() || cn_mode_) return resp;
  const auto* detail = resp.error().As<http::TransferError>();
  if (detail == nullptr || !detail->peer_leaf ||
      detail->verify_result != X509_V_ERR_HOSTNAME_MISMATCH) {
    return resp;
  }
  auto url = http::ParseUrl(request.url);
  if (!url || Proxied(url->scheme, url->hostname)) return resp;
  const X509* leaf = detail->peer_leaf.get();
  if (http::HasSubjectAltName(leaf) || http::SubjectCommonName(leaf) != url->hostname) return resp;
  // A server that still names itself only in the common name: warn once and
  // verify this transport's connections by common name from now on.
  log::Warn(kLegacyCommonNameWarning);
  cn_mode_ = true;
  if (auto st = Build(); !st) return st.error();
  return client_->Do(common::Context::Background(), request);
}

}  // namespace kxsdk::tls

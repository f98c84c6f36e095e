#include "platform/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/strings.hpp"
#include "curl_library.hpp"
#include "openssl_library.hpp"

namespace platform::http {

namespace {

using common::Error;

// The loaded TLS material of a client; read-only once built.
struct TlsState {
  explicit TlsState(const OpenSslLibrary& library) : ssl(library) {}
  TlsState(const TlsState&) = delete;
  TlsState& operator=(const TlsState&) = delete;
  ~TlsState() {
    if (store != nullptr) ssl.X509_STORE_free(store);
  }

  const OpenSslLibrary& ssl;
  X509_STORE* store = nullptr;
  KeyPair client_cert;
  ClientCertMode client_cert_mode = ClientCertMode::kWhenAccepted;
  int min_version = TLS1_2_VERSION;
  std::string cipher_list;
  bool check_host_name = true;
  VerifyHook verify_hook;
};

// What the handshake of a connection learned, read by the request that
// opened it.
struct HandshakeOutcome {
  std::optional<Error> hook_error;
  CertPtr leaf;
};

// Owned by the SSL_CTX of one connection (ex_data), so it lives exactly as
// long as the connection does, whichever request uses it later.
struct ConnState {
  std::shared_ptr<const TlsState> tls;
  std::string host;
  std::shared_ptr<HandshakeOutcome> outcome;
};

void FreeConnState(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                   void* /*argp*/) {
  delete static_cast<ConnState*>(ptr);
}

int ConnStateIndex(const OpenSslLibrary& ssl) {
  // SSL_CTX_get_ex_new_index is a macro over this call.
  static const int index = ssl.CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr,
                                                       nullptr, &FreeConnState);
  return index;
}

CertPtr Shared(const OpenSslLibrary& ssl, X509* cert) {
  ssl.X509_up_ref(cert);
  return CertPtr(cert, ssl.X509_free);
}

// The certificates of the system's root bundle, read once per process: every
// client's store takes the same (reference-counted) objects instead of
// parsing the bundle again, which costs most of a megabyte per client.
const std::vector<CertPtr>& SystemRoots(const OpenSslLibrary& ssl) {
  static const std::vector<CertPtr> roots = [&ssl] {
    std::vector<CertPtr> out;
    X509_STORE* all = ssl.X509_STORE_new();
    if (all == nullptr) return out;
    ssl.X509_STORE_set_default_paths(all);  // loads the bundle; the directory stays lazy
    STACK_OF(X509_OBJECT)* objects = ssl.X509_STORE_get0_objects(all);
    const int n =
        objects == nullptr ? 0 : ssl.OPENSSL_sk_num(ossl_check_const_X509_OBJECT_sk_type(objects));
    for (int i = 0; i < n; ++i) {
      const auto* object = static_cast<const X509_OBJECT*>(
          ssl.OPENSSL_sk_value(ossl_check_const_X509_OBJECT_sk_type(objects), i));
      if (X509* cert = ssl.X509_OBJECT_get0_X509(object); cert != nullptr) {
        out.push_back(Shared(ssl, cert));
      }
    }
    ssl.X509_STORE_free(all);
    ssl.ERR_clear_error();
    return out;
  }();
  return roots;
}

// The system's trusted roots in a client's store: the shared bundle, and the
// hashed certificate directory looked up when a chain needs it.
void AddSystemRoots(const OpenSslLibrary& ssl, X509_STORE* store) {
  for (const auto& root : SystemRoots(ssl)) ssl.X509_STORE_add_cert(store, root.get());
  if (X509_LOOKUP* dir = ssl.X509_STORE_add_lookup(store, ssl.X509_LOOKUP_hash_dir());
      dir != nullptr) {
    // X509_LOOKUP_add_dir is a macro over this call.
    ssl.X509_LOOKUP_ctrl(dir, X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT, nullptr);
  }
}

// The certificates of a chain after its leaf, as the stack that
// SSL_use_cert_and_key and SSL_CTX_use_cert_and_key take (they copy it).
class Intermediates {
 public:
  Intermediates(const OpenSslLibrary& ssl, const KeyPair& pair)
      : ssl_(ssl), stack_(reinterpret_cast<STACK_OF(X509) *>(ssl.OPENSSL_sk_new_null())) {
    for (std::size_t i = 1; i < pair.chain.size(); ++i) {
      ssl_.OPENSSL_sk_push(ossl_check_X509_sk_type(stack_),
                           ossl_check_X509_type(pair.chain[i].get()));
    }
  }
  ~Intermediates() { ssl_.OPENSSL_sk_free(ossl_check_X509_sk_type(stack_)); }
  Intermediates(const Intermediates&) = delete;
  Intermediates& operator=(const Intermediates&) = delete;

  STACK_OF(X509) * get() const { return stack_; }

 private:
  const OpenSslLibrary& ssl_;
  STACK_OF(X509) * stack_;
};

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsLocalHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  unsigned char buf[4];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 && buf[0] == 127;
}

// Whether address (IPv4 or IPv6 text) lies in entry: an address, or an address
// with a prefix length ("10.0.0.0/8", "fd00::/8").
bool AddressInEntry(const std::string& address, std::string_view entry) {
  std::string base(entry);
  int bits = -1;
  if (const std::size_t slash = base.find('/'); slash != std::string::npos) {
    const std::string len = base.substr(slash + 1);
    base.resize(slash);
    if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    bits = std::stoi(len);
  }
  unsigned char a[sizeof(struct in6_addr)];
  unsigned char b[sizeof(struct in6_addr)];
  int size = 4;
  if (inet_pton(AF_INET, address.c_str(), a) == 1) {
    if (inet_pton(AF_INET, base.c_str(), b) != 1) return false;
  } else if (inet_pton(AF_INET6, address.c_str(), a) == 1) {
    if (inet_pton(AF_INET6, base.c_str(), b) != 1) return false;
    size = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > size * 8) bits = size * 8;
  const auto whole = static_cast<std::size_t>(bits / 8);
  if (std::memcmp(a, b, whole) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFFu << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// A no_proxy list: entries separated by commas or blanks; "*" alone matches
// every host; a name matches itself and its subdomains (a leading dot is
// ignored, names compare without case); addresses match by address or range.
bool NoProxyMatches(std::string_view list, std::string_view host) {
  if (common::Trim(list, " \t") == "*") return true;
  const std::string name = common::ToLower(common::TrimRight(host, "."));
  const bool is_ip = IsIpLiteral(name);
  while (!list.empty()) {
    list = common::TrimLeft(list, ", \t");
    const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
    std::string_view entry = list.substr(0, end);
    list.remove_prefix(end);
    if (is_ip) {
      if (!entry.empty() && AddressInEntry(name, entry)) return true;
      continue;
    }
    entry = common::TrimRight(entry, ".");
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string want = common::ToLower(entry);
    if (name == want || (name.size() > want.size() && name.ends_with(want) &&
                         name[name.size() - want.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

int VerifyServer(X509_STORE_CTX* store_ctx, void* arg) {
  auto* conn = static_cast<ConnState*>(arg);
  const OpenSslLibrary& ssl = conn->tls->ssl;
  if (X509* leaf = ssl.X509_STORE_CTX_get0_cert(store_ctx); leaf != nullptr) {
    conn->outcome->leaf = Shared(ssl, leaf);
  }
  if (ssl.X509_verify_cert(store_ctx) != 1) return 0;
  if (!conn->tls->verify_hook) return 1;
  PeerCertificates peer;
  peer.leaf = conn->outcome->leaf;
  peer.host = conn->host;
  if (STACK_OF(X509)* sent = ssl.X509_STORE_CTX_get0_untrusted(store_ctx); sent != nullptr) {
    for (int i = 0; i < ssl.OPENSSL_sk_num(ossl_check_const_X509_sk_type(sent)); ++i) {
      void* cert = ssl.OPENSSL_sk_value(ossl_check_const_X509_sk_type(sent), i);
      peer.chain.push_back(Shared(ssl, static_cast<X509*>(cert)));
    }
  }
  common::Status status = Error("verify hook failed");
  try {
    status = conn->tls->verify_hook(peer);
  } catch (const std::exception& e) {
    status = Error(std::string("verify hook failed: ") + e.what());
  }
  if (status) return 1;
  conn->outcome->hook_error = status.error();
  ssl.X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Presents the certificate only when the server's request admits one of its
// issuers (or names none), as a browser-style default choice does.
int ChooseClientCert(SSL* connection, void* arg) {
  const auto* conn = static_cast<const ConnState*>(arg);
  const OpenSslLibrary& ssl = conn->tls->ssl;
  const KeyPair& pair = conn->tls->client_cert;
  const STACK_OF(X509_NAME)* accepted = ssl.SSL_get0_peer_CA_list(connection);
  const int count =
      accepted == nullptr ? 0 : ssl.OPENSSL_sk_num(ossl_check_const_X509_NAME_sk_type(accepted));
  bool admitted = count == 0;
  for (const auto& cert : pair.chain) {
    for (int i = 0; !admitted && i < count; ++i) {
      const void* name = ssl.OPENSSL_sk_value(ossl_check_const_X509_NAME_sk_type(accepted), i);
      admitted = ssl.X509_NAME_cmp(static_cast<const X509_NAME*>(name),
                                   ssl.X509_get_issuer_name(cert.get())) == 0;
    }
  }
  if (admitted) {
    const Intermediates extra(ssl, pair);
    static_cast<void>(ssl.SSL_use_cert_and_key(connection, pair.chain.front().get(), pair.key.get(),
                                               extra.get(), 1));
  }
  return 1;
}

// One request in flight.
struct Transfer {
  const Request* request = nullptr;
  const common::Context* ctx = nullptr;
  std::shared_ptr<const TlsState> tls;
  std::string host;
  std::shared_ptr<HandshakeOutcome> outcome = std::make_shared<HandshakeOutcome>();
  Response response;
  bool head_done = false;
  bool stopped_by_caller = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

CURLcode SetUpSslCtx(CURL* /*easy*/, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const TlsState& tls = *t->tls;
  const OpenSslLibrary& ssl = tls.ssl;
  ssl.SSL_CTX_set1_cert_store(ctx, tls.store);
  // SSL_CTX_set_min_proto_version and SSL_CTX_set_max_proto_version.
  ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, tls.min_version, nullptr);
  ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, 0, nullptr);
  ssl.SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (!tls.cipher_list.empty() && ssl.SSL_CTX_set_cipher_list(ctx, tls.cipher_list.c_str()) != 1) {
    return CURLE_SSL_CIPHER;
  }
  X509_VERIFY_PARAM* param = ssl.SSL_CTX_get0_param(ctx);
  if (tls.check_host_name) {
    if (IsIpLiteral(t->host)) {
      ssl.X509_VERIFY_PARAM_set1_ip_asc(param, t->host.c_str());
    } else {
      ssl.X509_VERIFY_PARAM_set_hostflags(
          param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ssl.X509_VERIFY_PARAM_set1_host(param, t->host.c_str(), t->host.size());
    }
  }
  auto* conn = new ConnState{t->tls, t->host, t->outcome};
  if (ssl.SSL_CTX_set_ex_data(ctx, ConnStateIndex(ssl), conn) != 1) {
    delete conn;
    return CURLE_SSL_CONNECT_ERROR;
  }
  ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  ssl.SSL_CTX_set_cert_verify_callback(ctx, &VerifyServer, conn);
  if (!tls.client_cert.chain.empty()) {
    if (tls.client_cert_mode == ClientCertMode::kAlways) {
      const Intermediates extra(ssl, tls.client_cert);
      if (ssl.SSL_CTX_use_cert_and_key(ctx, tls.client_cert.chain.front().get(),
                                       tls.client_cert.key.get(), extra.get(), 1) != 1) {
        return CURLE_SSL_CERTPROBLEM;
      }
    } else {
      ssl.SSL_CTX_set_cert_cb(ctx, &ChooseClientCert, conn);
    }
  }
  ssl.ERR_clear_error();
  return CURLE_OK;
}

// A received header line or value without its line end and surrounding blanks.
std::string_view TrimLine(std::string_view s) {
  return common::TrimLeft(common::TrimRight(s, "\r\n \t"), " \t");
}

bool CallerAllows(Transfer& t, const std::function<bool()>& f) {
  try {
    if (f()) return true;
  } catch (...) {
  }
  t.stopped_by_caller = true;
  return false;
}

// A body of announced length goes into one buffer, not one grown (and
// copied) chunk by chunk; a length past a few MiB is not taken on trust.
void ReserveBody(Transfer& t) {
  if (t.request->on_body || t.request->method == "HEAD") return;
  constexpr std::size_t kMost = std::size_t{16} << 20;
  for (const auto& h : t.response.headers) {
    if (!common::EqualFold(h.name, "Content-Length")) continue;
    std::size_t n = 0;
    const char* end = h.value.data() + h.value.size();
    if (auto [p, ec] = std::from_chars(h.value.data(), end, n); ec == std::errc() && p == end) {
      t.response.body.reserve(std::min(n, kMost));
    }
    return;
  }
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->head_done) return n;  // trailers
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head: interim (1xx) heads are replaced by the final one.
    Response& r = t->response;
    r.headers.clear();
    r.reason.clear();
    r.status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        r.status = r.status * 10 + (rest[i] - '0');
      }
      if (rest.size() > 3) r.reason = std::string(TrimLine(rest.substr(3)));
    }
    if (r.reason.empty()) r.reason = std::string(StatusText(r.status));
    return n;
  }
  if (TrimLine(line).empty()) {
    if (t->response.status >= 200) {
      t->head_done = true;
      ReserveBody(*t);
      if (t->request->on_headers &&
          !CallerAllows(*t, [t] { return t->request->on_headers(t->response); })) {
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    t->response.headers.back().value += ' ';
    t->response.headers.back().value += TrimLine(line);
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.push_back(
      {std::string(line.substr(0, colon)), std::string(TrimLine(line.substr(colon + 1)))});
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->ctx->Done()) return 0;
  if (!t->request->on_body) {
    t->response.body.append(data, n);
    return n;
  }
  std::string_view chunk(data, n);
  return CallerAllows(*t, [t, chunk] { return t->request->on_body(chunk); }) ? n : 0;
}

// A multi handle (holding the kept connections) and its easy handle. One
// request uses one slot at a time.
struct Slot {
  const CurlLibrary& lib;
  CURLM* multi = lib.curl_multi_init();
  CURL* easy = lib.curl_easy_init();
  explicit Slot(const CurlLibrary& library) : lib(library) {}
  ~Slot() {
    lib.curl_easy_cleanup(easy);
    lib.curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

common::Result<UrlParts> ParseUrl(const CurlLibrary& lib, const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(lib.curl_url(), lib.curl_url_cleanup);
  if (!u) return Error("out of memory");
  CURLUcode rc = lib.curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(std::string("invalid URL: ") + lib.curl_url_strerror(rc));
  UrlParts parts;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, {CURLUPART_HOST, &parts.host}}) {
    char* value = nullptr;
    if (lib.curl_url_get(u.get(), part, &value, 0) == CURLUE_OK && value != nullptr) {
      *out = value;
      lib.curl_free(value);
    }
  }
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (auto zone = parts.host.find('%'); zone != std::string::npos) parts.host.resize(zone);
  if (parts.host.empty()) return Error("invalid URL: no host");
  return parts;
}

std::string ProtocolList(unsigned protocols) {
  if ((protocols & (kHttp | kHttps)) == kHttps) return "https";
  if ((protocols & (kHttp | kHttps)) == kHttp) return "http";
  return "http,https";
}

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return {};
}

}  // namespace

std::string Response::StatusLine() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

namespace {

TransferErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransferErrorKind::kUnsupportedProtocol;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransferErrorKind::kResolve;
    case CURLE_COULDNT_CONNECT:
      return TransferErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferErrorKind::kTimeout;
    default:
      return TransferErrorKind::kOther;
  }
}

}  // namespace

bool ProxySettings::UsesProxy(std::string_view scheme, std::string_view host) const {
  const std::string& proxy = scheme == "https" ? https_proxy : http_proxy;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !proxy.empty() && !IsLocalHost(std::string(host)) && !NoProxyMatches(no_proxy, host);
}

ProxySettings ProxySettings::FromEnvironment() {
  return {Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"),
          Env("NO_PROXY", "no_proxy")};
}

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<const TlsState> tls;
  std::string protocols;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> connections{0};

  std::unique_ptr<Slot> Acquire(const CurlLibrary& lib) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>(lib);
    if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
    return slot;
  }

  void Release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    if (idle.size() < options.max_idle) idle.push_back(std::move(slot));
  }

  common::Result<Response> Run(const common::Context& ctx, const Request& request);
};

common::Result<Client> Client::New(ClientOptions options) {
  const TlsOptions& in = options.tls;
  if (!in.check_host_name && !in.verify_hook) {
    return Error("host name check off without a verify hook");
  }
  if (!in.client_cert.chain.empty() && !in.client_cert.key) {
    return Error("client certificate without key");
  }
  auto loaded = OpenSsl();
  if (!loaded) return loaded.error();
  const OpenSslLibrary& ssl = **loaded;
  if (!in.cipher_list.empty()) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(
        ssl.SSL_CTX_new(ssl.TLS_client_method()), ssl.SSL_CTX_free);
    const bool ok = probe && ssl.SSL_CTX_set_cipher_list(probe.get(), in.cipher_list.c_str()) == 1;
    ssl.ERR_clear_error();
    if (!ok) return Error("invalid cipher list");
  }
  auto tls = std::make_shared<TlsState>(ssl);
  tls->store = ssl.X509_STORE_new();
  if (tls->store == nullptr) return Error("out of memory");
  if (in.system_roots) AddSystemRoots(ssl, tls->store);
  for (const auto& root : in.roots) ssl.X509_STORE_add_cert(tls->store, root.get());
  ssl.ERR_clear_error();
  tls->client_cert = in.client_cert;
  tls->client_cert_mode = in.client_cert_mode;
  tls->min_version = in.min_version == TlsVersion::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  tls->cipher_list = in.cipher_list;
  tls->check_host_name = in.check_host_name;
  tls->verify_hook = in.verify_hook;

  auto impl = std::make_shared<Impl>();
  impl->protocols = ProtocolList(options.protocols);
  if (options.max_idle == 0) options.max_idle = 8;
  impl->options = std::move(options);
  impl->options.tls = {};  // the material lives in tls
  impl->tls = std::move(tls);
  return Client(std::move(impl));
}

ClientStats Client::Stats() const { return {impl_->requests.load(), impl_->connections.load()}; }

common::Result<Response> Client::Do(const common::Context& ctx, const Request& request) const {
  return impl_->Run(ctx, request);
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The request's headers as curl's list, each checked first.
common::Result<HeaderList> BuildHeaderList(const CurlLibrary& lib, const Headers& request_headers) {
  HeaderList headers(nullptr, lib.curl_slist_free_all);
  auto add = [&lib, &headers](const std::string& line) {
    curl_slist* next = lib.curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& h : request_headers) {
    if (auto s = CheckHeader(h.name, h.value); !s) return s.error();
    if (FindHeader({h}, "Expect")) has_expect = true;
    if (FindHeader({h}, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return Error("out of memory");
  }
  // No "Expect: 100-continue" round trip, and no invented content type.
  if (!has_expect && !add("Expect:")) return Error("out of memory");
  if (!has_content_type && !add("Content-Type:")) return Error("out of memory");
  return headers;
}

// What every transfer sets: URL, callbacks into t, no redirects.
void SetUpTransfer(const CurlLibrary& lib, CURL* easy, Transfer& t, const std::string& protocols) {
  lib.curl_easy_setopt(easy, CURLOPT_URL, t.request->url.c_str());
  lib.curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  lib.curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  lib.curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  lib.curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  lib.curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  lib.curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  lib.curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  lib.curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  lib.curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  lib.curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// TLS: our store and checks only; curl loads no CA file of its own.
void SetUpTls(const CurlLibrary& lib, CURL* easy, Transfer& t) {
  const TlsState& tls = *t.tls;
  lib.curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, tls.check_host_name ? 2L : 0L);
  lib.curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  lib.curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  lib.curl_easy_setopt(
      easy, CURLOPT_SSLVERSION,
      tls.min_version == TLS1_3_VERSION ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  lib.curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SetUpSslCtx);
  lib.curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
  // Every new connection makes a full handshake, so that the server is
  // verified (and the hook run) each time; kept connections carry the load.
  lib.curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
}

// HTTP version, time limits and proxy of the client's options.
void SetUpConnection(const CurlLibrary& lib, CURL* easy, const ClientOptions& options,
                     const UrlParts& url) {
  switch (options.http_version) {
    case HttpVersion::kHttp11:
      lib.curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      break;
    case HttpVersion::kHttp2:
      lib.curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      break;
    case HttpVersion::kDefault:
      break;
  }
  if (options.connect_timeout.count() > 0) {
    lib.curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count()));
  }
  if (options.timeout.count() > 0) {
    lib.curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  std::string proxy;
  if (options.proxy && options.proxy->UsesProxy(url.scheme, url.host)) {
    proxy = url.scheme == "https" ? options.proxy->https_proxy : options.proxy->http_proxy;
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  }
  // An empty proxy also keeps curl from reading proxies from the environment.
  lib.curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
}

// The method, the body and the header list.
void SetUpMessage(const CurlLibrary& lib, CURL* easy, const Request& request,
                  const HeaderList& headers) {
  const bool send_body = !request.body.empty() || request.method == "POST" ||
                         request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    lib.curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    lib.curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    lib.curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    // A body makes curl say POST; any other method is named explicitly.
    if (request.method != "POST") {
      lib.curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET") {
    lib.curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    lib.curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  lib.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
}

struct Outcome {
  // Stays an error unless curl reports the transfer done.
  CURLcode code = CURLE_FAILED_INIT;
  bool aborted = false;  // ended by the context
};

// Runs the transfer of easy on multi until it is done or the context ends.
// The handle is already added to multi.
Outcome Perform(const CurlLibrary& lib, CURLM* multi, CURL* easy, const common::Context& ctx) {
  Outcome out;
  // The context's end wakes the poll below at once.
  auto wake = ctx.OnDone([&lib, multi] { lib.curl_multi_wakeup(multi); });
  int running = 1;
  for (;;) {
    if (ctx.Done()) {
      out.aborted = true;
      break;
    }
    CURLMcode mc = lib.curl_multi_perform(multi, &running);
    if (mc == CURLM_OK && running == 0) break;
    if (mc == CURLM_OK) mc = lib.curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  int left = 0;
  while (CURLMsg* msg = lib.curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) out.code = msg->data.result;
  }
  if (ctx.Done() && out.code != CURLE_OK) out.aborted = true;
  return out;
}

// What the easy handle knows once its transfer has ended.
struct TransferInfo {
  long new_connections = 0;
  long verify_result = 0;
  long version = 0;
};

// Reads the transfer's figures and clears the options that point into the
// caller's frame: the handle must not keep them.
TransferInfo Collect(const CurlLibrary& lib, CURL* easy) {
  TransferInfo info;
  lib.curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &info.new_connections);
  lib.curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &info.verify_result);
  lib.curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &info.version);
  lib.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  lib.curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  return info;
}

// The response, or the error the transfer ended with.
common::Result<Response> ResultOf(const CurlLibrary& lib, const common::Context& ctx, Transfer& t,
                                  const Outcome& outcome, const TransferInfo& info) {
  if (outcome.aborted) {
    if (auto err = ctx.Err()) return *err;
  }
  t.response.new_connections = info.new_connections;
  if (info.version == CURL_HTTP_VERSION_2_0) t.response.version = HttpVersion::kHttp2;
  if (info.version == CURL_HTTP_VERSION_1_1) t.response.version = HttpVersion::kHttp11;
  const CURLcode code = outcome.code;
  if (code == CURLE_OK ||
      (t.stopped_by_caller && (code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR ||
                               code == CURLE_ABORTED_BY_CALLBACK))) {
    return std::move(t.response);
  }
  if (t.outcome->hook_error) return *t.outcome->hook_error;
  TransferError detail;
  detail.kind = KindOf(code);
  detail.curl_code = static_cast<int>(code);
  detail.code_text = lib.curl_easy_strerror(code);
  detail.verify_result = info.verify_result;
  detail.peer_leaf = t.outcome->leaf;
  std::string text = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : detail.code_text;
  return Error::WithDetail(std::move(text), std::move(detail));
}

}  // namespace

common::Result<Response> Client::Impl::Run(const common::Context& ctx, const Request& request) {
  auto loaded = Curl();
  if (!loaded) return loaded.error();
  const CurlLibrary& lib = **loaded;
  if (!IsToken(request.method)) return Error("invalid method " + common::Quote(request.method));
  auto url = ParseUrl(lib, request.url);
  if (!url) return url.error();
  auto headers = BuildHeaderList(lib, request.headers);
  if (!headers) return headers.error();
  if (auto err = ctx.Err()) return *err;

  std::unique_ptr<Slot> slot = Acquire(lib);
  if (!slot) return Error("out of memory");
  CURL* easy = slot->easy;
  lib.curl_easy_reset(easy);

  Transfer t;
  t.request = &request;
  t.ctx = &ctx;
  t.tls = tls;
  t.host = url->host;
  SetUpTransfer(lib, easy, t, protocols);
  SetUpTls(lib, easy, t);
  SetUpConnection(lib, easy, options, *url);
  SetUpMessage(lib, easy, request, *headers);

  if (CURLMcode mc = lib.curl_multi_add_handle(slot->multi, easy); mc != CURLM_OK) {
    Release(std::move(slot));
    return Error(lib.curl_multi_strerror(mc));
  }
  const Outcome outcome = Perform(lib, slot->multi, easy, ctx);
  lib.curl_multi_remove_handle(slot->multi, easy);
  const TransferInfo info = Collect(lib, easy);

  // After a transfer that did not complete, its connection may still carry
  // the rest of that response (an HTTP/2 stream the server keeps feeding):
  // drop the slot and its connections rather than reuse them.
  if (outcome.code == CURLE_OK && !outcome.aborted && !t.stopped_by_caller) {
    Release(std::move(slot));
  } else {
    slot.reset();
  }
  requests.fetch_add(1, std::memory_order_relaxed);
  connections.fetch_add(static_cast<std::uint64_t>(info.new_connections),
                        std::memory_order_relaxed);
  return ResultOf(lib, ctx, t, outcome, info);
}

}  // namespace platform::http

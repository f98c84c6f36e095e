#pragma once

// The routing layer of every HTTPS server: routes by method and exact path, a
// middleware chain in front of them, and the per-request context that
// handlers and middleware share.
//
// A middleware is an ordinary Handler that calls ctx.Next() to run the rest
// of the chain (later middleware and the route's handler) and regains control
// when it returns. A middleware that does not call Next still has the rest
// run after it, unless it aborts.
//
// Responses are buffered and sent when the chain returns, except in streaming
// mode (StartStream / Push), where bytes go out as they are pushed. An
// exception that escapes the whole chain becomes a bare 500 (the connection
// is dropped instead when a streamed response had already started).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace common::server {

class RequestContext;

using Handler = std::function<void(RequestContext&)>;

// One header field as received or to be sent. Names keep their spelling;
// lookups ignore case.
struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderList = std::vector<HeaderField>;

// Case-insensitive ASCII comparison of header names.
[[nodiscard]] bool HeaderNameEquals(std::string_view a, std::string_view b);
// First value of a header in a list; empty when absent.
[[nodiscard]] std::string HeaderValue(const HeaderList& headers, std::string_view name);
// First value of a parameter in a raw query, decoded ('+' is a space); empty
// when absent.
[[nodiscard]] std::string QueryValue(std::string_view raw_query, std::string_view key);

// A request as the connection hands it to the router (or as a test builds it
// for Router::Handle).
struct Request {
  std::string method;     // "GET"
  std::string path;       // decoded path, without the query
  std::string raw_query;  // text after '?', not decoded; empty when none
  std::string proto;      // "HTTP/1.1" or "HTTP/2.0"
  std::string host;       // Host header (HTTP/1.1) or :authority (HTTP/2)
  HeaderList headers;
  std::string body;
  std::string remote_addr;          // peer "ip:port" ("[v6]:port" for IPv6)
  std::string client_cert_subject;  // verified client certificate subject, one line; empty without
};

// An error recorded on a request, with optional extra data for the logs.
struct RecordedError {
  Error error;
  std::optional<std::string> meta;
};

// The buffered outcome of Router::Handle.
struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;  // pushed stream bytes included
  bool streamed = false;
  bool close_connection = false;

  // First value of a header, empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

// Where a response goes while it is being streamed; supplied by the
// connection. Both calls come from the handler's thread.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends status and headers; the body follows through Write. False when the
  // client is gone.
  virtual bool Begin(int status, const HeaderList& headers) = 0;
  // Sends bytes and returns once they left (or the client is gone: false).
  virtual bool Write(std::string_view bytes) = 0;
};

class RequestContext {
 public:
  RequestContext(Request request, Context ctx, std::vector<const Handler*> chain,
                 ResponseSink* sink = nullptr);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // ---- the request
  [[nodiscard]] const Request& Req() const { return req_; }
  [[nodiscard]] const std::string& Method() const { return req_.method; }
  [[nodiscard]] const std::string& Path() const { return req_.path; }
  [[nodiscard]] const std::string& RawQuery() const { return req_.raw_query; }
  [[nodiscard]] const std::string& Proto() const { return req_.proto; }
  [[nodiscard]] const std::string& Host() const { return req_.host; }
  [[nodiscard]] const std::string& Body() const { return req_.body; }
  [[nodiscard]] const std::string& RemoteAddr() const { return req_.remote_addr; }
  [[nodiscard]] const std::string& ClientCertSubject() const { return req_.client_cert_subject; }
  // First value of a request header (name without regard to case); empty when absent.
  [[nodiscard]] std::string GetHeader(std::string_view name) const;
  // Every value of a request header, in order.
  [[nodiscard]] std::vector<std::string> HeaderValues(std::string_view name) const;
  // First value of a query parameter, decoded; empty when absent.
  [[nodiscard]] std::string Query(std::string_view key) const;
  // The client address: the leftmost X-Forwarded-For entry (values joined by
  // commas) when every entry is an IP address, else the same rule for
  // X-Real-IP, else the peer's IP without port. Every peer counts as a
  // trusted proxy.
  [[nodiscard]] std::string ClientIP() const;
  // Ends when the server gives up on the request: a forced stop, or its
  // connection closing (seen at once on HTTP/2, at the next write on HTTP/1.1).
  [[nodiscard]] const Context& Ctx() const { return ctx_; }

  // ---- the chain
  void Next();
  // Runs no further handlers after the current one.
  void Abort();
  [[nodiscard]] bool IsAborted() const;
  void AbortWithStatus(int status);
  void AbortWithStatusJSON(int status, const nlohmann::ordered_json& body);
  // Records an error for the logs; the response is not changed.
  void Error(const common::Error& error, std::optional<std::string> meta = std::nullopt);
  [[nodiscard]] const std::vector<RecordedError>& Errors() const { return errors_; }

  // ---- the response
  // Sets the status unless the header has already been written.
  void Status(int status);
  [[nodiscard]] int StatusCode() const { return status_; }
  // Body bytes written; -1 while neither header nor body has been written.
  [[nodiscard]] std::int64_t BytesWritten() const { return written_; }
  // True once the header has been written (status fixed).
  [[nodiscard]] bool Written() const { return written_ >= 0; }
  // Replaces every value of a response header.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  [[nodiscard]] const HeaderList& ResponseHeaders() const { return resp_headers_; }
  // Fixes the status and appends body bytes (streamed at once after StartStream).
  void Write(std::string_view bytes);
  // Fixes the header without a body (status fixed, BytesWritten 0).
  void WriteHeaderNow();
  void Data(int status, std::string_view content_type, std::string_view bytes);
  void String(int status, std::string_view text);  // text/plain; charset=utf-8
  // Compact JSON, invalid UTF-8 replaced; application/json; charset=utf-8.
  void JSON(int status, const nlohmann::ordered_json& value);

  // Streaming: StartStream sends status and headers now (chunked on
  // HTTP/1.1); each Push sends bytes at once and returns false when the
  // client is gone. The stream ends when the handler chain returns.
  bool StartStream();
  bool Push(std::string_view bytes);
  [[nodiscard]] bool Streaming() const { return streaming_; }
  // Drops the connection instead of answering (simulates a failing peer).
  void CloseConnection() { close_connection_ = true; }
  [[nodiscard]] bool ClosesConnection() const { return close_connection_; }

  // The buffered body; after StartStream only what has not been pushed.
  [[nodiscard]] const std::string& BufferedBody() const { return body_; }
  [[nodiscard]] std::string TakeBufferedBody() { return std::move(body_); }

  // Runs the chain from the start; used by the router.
  void Run();
  // Turns an exception that escaped the chain into a bare 500 (or a dropped
  // connection once streaming began).
  void FailUnhandled();

 private:
  Request req_;
  Context ctx_;
  std::vector<const Handler*> chain_;
  ResponseSink* sink_;
  std::ptrdiff_t index_ = -1;
  std::vector<RecordedError> errors_;

  int status_ = 200;
  std::int64_t written_ = -1;
  HeaderList resp_headers_;
  std::string body_;
  bool streaming_ = false;
  bool stream_broken_ = false;
  bool close_connection_ = false;
};

// Routes by method and exact path. Configure it fully before serving: it is
// read concurrently, never changed, while a server runs.
class Router {
 public:
  Router() = default;

  // Middleware run, in the order added, in front of every route and of the
  // not-found answer.
  void Use(Handler middleware);
  // A method and path registered a second time is refused: the first
  // handler stays, and Validate reports the refusal.
  void Handle(std::string method, std::string path, Handler handler);
  void GET(std::string path, Handler handler) {
    Handle("GET", std::move(path), std::move(handler));
  }
  void POST(std::string path, Handler handler) {
    Handle("POST", std::move(path), std::move(handler));
  }
  void PUT(std::string path, Handler handler) {
    Handle("PUT", std::move(path), std::move(handler));
  }
  void DELETE(std::string path, Handler handler) {
    Handle("DELETE", std::move(path), std::move(handler));
  }
  // Replaces the default answer for an unknown route or method
  // (404 "404 page not found").
  void NoRoute(Handler handler);

  // The first route refused as registered twice, as "route <method> <path>
  // registered twice"; a server does not serve a router with one.
  [[nodiscard]] Status Validate() const;

  // Serves one request on the calling thread; the connection layer's entry.
  void Serve(RequestContext& ctx) const;
  // Builds the context for a request (the chain of its route).
  [[nodiscard]] std::unique_ptr<RequestContext> NewContext(Request request, Context ctx,
                                                           ResponseSink* sink = nullptr) const;

  // Serves a request in memory and returns the buffered response; meant for
  // tests of handlers and middleware.
  [[nodiscard]] Response ServeRequest(Request request,
                                      const Context& ctx = Context::Background()) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    std::unique_ptr<Handler> handler;  // stable address for the chains
  };
  [[nodiscard]] const Handler* Find(std::string_view method, std::string_view path) const;

  std::vector<std::unique_ptr<Handler>> middleware_;
  std::vector<Route> routes_;
  Handler no_route_;
  std::optional<common::Error> refused_;
};

}  // namespace common::server

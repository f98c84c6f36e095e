/*
 * Writes structured log entries for the requests passing through a router and turns exceptions
 * into plain 500 answers. Both handlers note the path and query, call ctx.Next() to run the rest
 * of the chain, and then hand the logger a flat list of alternating keys and values. When
 * PanicHandler is registered before AccessHandler, an exception leaves through AccessHandler's
 * Next call, so that request gets a panic entry and no access entry.
 */
#include "common/httplog/httplog.hpp"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "core/strings.hpp"

namespace common::httplog {

namespace {

using logger::Value;

// Runs once, when a handler is made, so the handlers can call Clock without testing it for each
// request.
Options Normalize(Options o) {
  if (Trim(o.RequestIDHeader).empty()) o.RequestIDHeader = "X-Request-Id";
  if (!o.Clock) o.Clock = [] { return std::chrono::steady_clock::now(); };
  return o;
}

std::string LoggedPath(const std::string& path, const std::string& raw_query, const Options& o) {
  if (o.LogQuery && !raw_query.empty()) return path + "?" + raw_query;
  return path;
}

// A configured header that is absent or blank falls back to X-Request-ID. An empty result means
// that there is no id, and both callers then leave the key out.
std::string RequestID(const server::RequestContext& ctx, const Options& o) {
  std::string id = TrimCopy(ctx.GetHeader(o.RequestIDHeader));
  if (id.empty()) id = TrimCopy(ctx.GetHeader("X-Request-ID"));
  return id;
}

// Numbers start at 1 and are padded to two digits, as in "Error #01: bad body". No errors give an
// empty string, which AccessHandler drops.
std::string RouterErrors(const std::vector<server::RecordedError>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    out += fmt::format("Error #{:02d}: {}\n", i + 1, errors[i].error.Text());
    if (errors[i].meta) out += fmt::format("     Meta: {}\n", *errors[i].meta);
  }
  return out;
}

// The stack where the failure was caught; C++ has unwound the throwing frames
// by then, so this shows the handler chain that ran the request.
std::string Stack() {
  // Deeper stacks are cut at 64 frames.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  // Null means the allocation failed; the entry is then written with an empty stack.
  if (symbols == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  // The strings share one block with the array, so this single call releases them all, and only
  // after they have been copied.
  std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
  return out;
}

// Needs a non-null pointer, as rethrowing a null one is undefined. Strings and character pointers
// do not derive from std::exception and so need their own clauses.
std::string Describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Result<FileLoggers> NewFileLoggers(std::string_view level_name, std::string_view service,
                                   std::string_view dir) {
  std::string_view d = Trim(dir);
  if (d.empty()) return common::Error("log directory is required");
  std::filesystem::path base(d);
  std::string svc(service);
  // Normalizing removes doubled slashes: "/logs//" and service "a" give "/logs/a-access.log".
  std::string access_path = (base / (svc + "-access.log")).lexically_normal().string();
  std::string error_path = (base / (svc + "-error.log")).lexically_normal().string();
  auto access = logger::NewLogger(level_name, service, access_path);
  if (!access) return access.error();
  auto error = logger::NewLogger(level_name, service, error_path);
  if (!error) return error.error();
  return FileLoggers{*access, *error, access_path, error_path};
}

server::Handler AccessHandler(std::shared_ptr<logger::Interface> access_log,
                              std::shared_ptr<logger::Interface> error_log, Options options) {
  return [access_log = std::move(access_log), error_log = std::move(error_log),
          o = Normalize(std::move(options))](server::RequestContext& ctx) {
    auto start = o.Clock();
    // Copied before the chain runs, so the entry shows the request as it arrived.
    std::string path = ctx.Path();
    std::string raw_query = ctx.RawQuery();
    ctx.Next();
    int status = ctx.StatusCode();
    // Fractions of a microsecond are cut off: 1234 µs is logged as 1.234 ms.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(o.Clock() - start);
    std::string logged_path = LoggedPath(path, raw_query, o);
    std::string client_ip = ctx.ClientIP();

    std::vector<Value> fields = {"type",       "access",
                                 "method",     ctx.Method(),
                                 "path",       logged_path,
                                 "status",     status,
                                 "latency_ms", static_cast<double>(micros.count()) / 1000.0,
                                 "client_ip",  client_ip,
                                 "user_agent", ctx.GetHeader("User-Agent"),
                                 "bytes_out",  ctx.BytesWritten()};
    // Key and value are added or skipped together; a lone one would shift every pair after it. The
    // fixed fields above stay even when empty.
    auto add = [&fields](std::string_view key, std::string value) {
      if (value.empty()) return;
      fields.emplace_back(key);
      fields.emplace_back(std::move(value));
    };
    add("request_id", RequestID(ctx, o));
    add("host", TrimCopy(ctx.Host()));
    add("proto", TrimCopy(ctx.Proto()));
    add("router_errors", RouterErrors(ctx.Errors()));
    access_log->LogFields(logger::Level::kInfo, "http request", "access", std::move(fields));

    // A 503 is thus logged twice and a 404 once. The error log may be null.
    if (status >= 500 && error_log) {
      error_log->Error("http request failed", std::nullopt, "access", "method", ctx.Method(),
                       "path", logged_path, "status", status, "client_ip", client_ip);
    }
  };
}

server::Handler PanicHandler(std::shared_ptr<logger::Interface> error_log, Options options) {
  return [error_log = std::move(error_log),
          o = Normalize(std::move(options))](server::RequestContext& ctx) {
    std::string path = ctx.Path();
    std::string raw_query = ctx.RawQuery();
    try {
      ctx.Next();
      return;
    } catch (...) {
      if (error_log) {
        // Built inside the catch block, because current_exception is null once the block is left.
        std::vector<Value> fields = {"type",       "panic",
                                     "panic",      Describe(std::current_exception()),
                                     "stack",      Stack(),
                                     "method",     ctx.Method(),
                                     "path",       LoggedPath(path, raw_query, o),
                                     "client_ip",  ctx.ClientIP(),
                                     "user_agent", ctx.GetHeader("User-Agent")};
        if (auto id = RequestID(ctx, o); !id.empty()) {
          fields.emplace_back("request_id");
          fields.emplace_back(std::move(id));
        }
        error_log->LogFields(logger::Level::kError, "panic recovered", "panic", std::move(fields));
      }
    }
    // Reached only after an exception, since the normal path returns from the try block.
    if (ctx.Written()) {
      ctx.Abort();
    } else {
      ctx.AbortWithStatus(500);
    }
  };
}

}  // namespace common::httplog

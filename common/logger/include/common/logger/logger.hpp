#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace common::logger {

enum class Level : int { kTrace = -1, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// Lower-cased name among trace..panic, anything else is info.
[[nodiscard]] Level GetLogLevel(std::string_view name);
[[nodiscard]] std::string_view LevelName(Level level);

// The process-wide minimum level; every NewLogger sets it.
void SetLevel(Level level);
[[nodiscard]] Level CurrentLevel();

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One field value, already in its JSON form. Texts, numbers, booleans, errors
// (their text; null for none), points in time (RFC 3339 local time), durations
// ("1m30s") and anything nlohmann can encode are accepted.
class Value {
 public:
  Value() = default;
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Value>)
      Value(T&& v) {  // NOLINT: implicit by design, fields are written inline
    Assign(std::forward<T>(v));
  }

  [[nodiscard]] const nlohmann::ordered_json& Json() const { return json_; }
  [[nodiscard]] bool IsText() const { return json_.is_string() && text_key_; }

 private:
  template <class T>
  void Assign(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_convertible_v<T, std::string_view>) {
      json_ = std::string(std::string_view(v));
      text_key_ = true;
    } else if constexpr (std::same_as<U, Error>) {
      json_ = v.Text();
    } else if constexpr (std::same_as<U, std::optional<Error>>) {
      if (v) json_ = v->Text();
    } else if constexpr (std::same_as<U, std::chrono::system_clock::time_point>) {
      json_ = FormatTime(v);
    } else if constexpr (requires {
                           typename U::rep;
                           typename U::period;
                         }) {
      json_ = FormatDuration(std::chrono::duration_cast<Duration>(v));
    } else {
      json_ = nlohmann::ordered_json(std::forward<T>(v));
    }
  }
  static std::string FormatTime(std::chrono::system_clock::time_point t);

  nlohmann::ordered_json json_;
  bool text_key_ = false;  // only texts count as keys, not errors or times
};

// One entry as the callers made it; the Interface turns calls into these.
struct Entry {
  Level level = Level::kInfo;
  bool audit = false;
  std::string_view message;
  std::string_view module;
  std::vector<Value> fields;     // alternating keys and values
  const Error* error = nullptr;  // Error and Fatal only
};

class Interface {
 public:
  virtual ~Interface() = default;

  template <class... F>
  void Audit(std::string_view message, std::string_view module, F&&... fields) {
    Emit(Level::kInfo, true, message, module, nullptr, std::forward<F>(fields)...);
  }
  template <class... F>
  void Debug(std::string_view message, std::string_view module, F&&... fields) {
    Emit(Level::kDebug, false, message, module, nullptr, std::forward<F>(fields)...);
  }
  template <class... F>
  void Error(std::string_view message, const std::optional<common::Error>& err,
             std::string_view module, F&&... fields) {
    Emit(Level::kError, false, message, module, err ? &*err : nullptr, std::forward<F>(fields)...);
  }
  // Writes the entry (even below the minimum level) and ends the process with
  // status 1; a test double may return instead.
  template <class... F>
  void Fatal(std::string_view message, const std::optional<common::Error>& err,
             std::string_view module, F&&... fields) {
    Emit(Level::kFatal, false, message, module, err ? &*err : nullptr, std::forward<F>(fields)...);
  }
  template <class... F>
  void Info(std::string_view message, std::string_view module, F&&... fields) {
    Emit(Level::kInfo, false, message, module, nullptr, std::forward<F>(fields)...);
  }
  template <class... F>
  void Trace(std::string_view message, std::string_view module, F&&... fields) {
    Emit(Level::kTrace, false, message, module, nullptr, std::forward<F>(fields)...);
  }
  template <class... F>
  void Warn(std::string_view message, std::string_view module, F&&... fields) {
    Emit(Level::kWarn, false, message, module, nullptr, std::forward<F>(fields)...);
  }

  // As the calls above with a field list built at run time (alternating keys
  // and values); err is used by error and fatal entries only.
  void LogFields(Level level, std::string_view message, std::string_view module,
                 std::vector<Value> fields,
                 const std::optional<common::Error>& err = std::nullopt) {
    if (level != Level::kFatal && !Enabled(level)) return;
    Entry e;
    e.level = level;
    e.message = message;
    e.module = module;
    e.fields = std::move(fields);
    if (err && level >= Level::kError) e.error = &*err;
    Log(e);
  }

  [[nodiscard]] virtual std::shared_ptr<Interface> WithError(
      const std::optional<common::Error>& err) const = 0;
  [[nodiscard]] virtual std::shared_ptr<Interface> WithField(std::string_view key,
                                                             const Value& value) const = 0;
  [[nodiscard]] virtual std::shared_ptr<Interface> WithFields(
      const std::map<std::string, Value>& fields) const = 0;

  // Whether an entry of this level would be written; saves building fields.
  [[nodiscard]] virtual bool Enabled(Level level) const { return level >= CurrentLevel(); }
  // Writes one entry; Fatal entries end the process in the real logger.
  virtual void Log(const Entry& entry) = 0;

 private:
  template <class... F>
  void Emit(Level level, bool audit, std::string_view message, std::string_view module,
            const common::Error* err, F&&... fields) {
    if (level != Level::kFatal && !Enabled(level)) return;
    Entry e;
    e.level = level;
    e.audit = audit;
    e.message = message;
    e.module = module;
    e.error = err;
    e.fields.reserve(sizeof...(F));
    (e.fields.emplace_back(std::forward<F>(fields)), ...);
    Log(e);
  }
};

// Where finished lines go: each call gets one whole line with its line feed.
class Writer {
 public:
  virtual ~Writer() = default;
  // Returns the failure, if any; the logger reports it on standard error.
  virtual std::optional<common::Error> Write(std::string_view line) = 0;
  // Called by Fatal before the process ends.
  virtual void Close() {}
};

// Keeps every line in memory, for tests.
class MemoryWriter : public Writer {
 public:
  std::optional<common::Error> Write(std::string_view line) override;
  [[nodiscard]] std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Options {
  Clock clock;  // unset: the system clock
};

class Logger final : public Interface, public std::enable_shared_from_this<Logger> {
 public:
  Logger(std::shared_ptr<Writer> out, std::string context, Clock clock);

  [[nodiscard]] std::shared_ptr<Interface> WithError(
      const std::optional<common::Error>& err) const override;
  [[nodiscard]] std::shared_ptr<Interface> WithField(std::string_view key,
                                                     const Value& value) const override;
  [[nodiscard]] std::shared_ptr<Interface> WithFields(
      const std::map<std::string, Value>& fields) const override;
  void Log(const Entry& entry) override;

  // The line Log would write for entry, without its line feed.
  [[nodiscard]] std::string Format(const Entry& entry) const;

 private:
  std::shared_ptr<Writer> out_;
  std::string context_;  // encoded members after "level": `,"service":"x",...`
  Clock clock_;
};

// Sets the process-wide level, then logs to standard output when path is
// blank, else appends to path (directory made 0755, file 0644).
[[nodiscard]] Result<std::shared_ptr<Logger>> NewLogger(std::string_view level_name,
                                                        std::string_view service,
                                                        const std::string& path,
                                                        Options options = {});

// As NewLogger, writing to out.
[[nodiscard]] std::shared_ptr<Logger> NewLoggerTo(std::string_view level_name,
                                                  std::string_view service,
                                                  std::shared_ptr<Writer> out,
                                                  Options options = {});

}  // namespace common::logger

/*
 * Formats log entries as one-line JSON objects and hands each line to a Writer, which sends it to
 * a file descriptor or keeps it in memory. A logger holds its fixed fields as text that is already
 * encoded; the With methods extend a copy of that text in a new Logger on the same writer and
 * leave the original unchanged. The minimum level is a single atomic for the whole process, so
 * creating a logger also changes it for those that exist. A fatal entry ends the process inside
 * Log.
 */
#include "common/logger/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/timeutil/timeutil.hpp"
#include "core/json_string.hpp"
#include "core/os_error.hpp"
#include "core/strings.hpp"
#include "json_text.hpp"

namespace common::logger {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn",
                                            "error", "fatal", "panic"};

// Makes dir and its missing parents with mode 0755.
std::optional<common::Error> MakeDirs(const std::filesystem::path& dir) {
  // A bare file name such as "app.log" has an empty parent path, so there is nothing to make.
  if (dir.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return common::PathError("mkdir", dir.native(), ENOTDIR);
  }
  // Parents are made first, since mkdir creates one level only. The root directory is its own
  // parent, and the comparison stops the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto err = MakeDirs(dir.parent_path())) return err;
  }
  // Another process may make the directory between the stat and this call, so EEXIST is no
  // failure.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return common::PathError("mkdir", dir.native(), errno);
  }
  return std::nullopt;
}

// The owned flag decides whether the destructor closes the descriptor: a log file is closed with
// its writer, standard output stays open for the rest of the process. Copies are ruled out because
// two owners would close the same descriptor.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  std::optional<common::Error> Write(std::string_view line) override {
    // One write(2) per line on an O_APPEND descriptor keeps lines whole
    // between writers; the loop only finishes a short write.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // An interrupted write has taken no bytes, so the same text is tried again.
        if (errno == EINTR) continue;
        return common::Error(common::ErrnoText(errno));
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  void Close() override { ::close(fd_); }

 private:
  int fd_;
  bool owned_;
};

// The comma comes first, so members can be joined end to end behind the level: key "service" with
// value "api" gives ,"service":"api".
std::string EncodeMember(std::string_view key, const nlohmann::ordered_json& value) {
  std::string out = ",";
  AppendJSONString(out, key);
  out += ':';
  detail::AppendJson(out, value);
  return out;
}

}  // namespace

Level GetLogLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (int i = 0; i < 7; ++i) {
    // The table starts at trace, which is -1, so a level is its index less one: "warn" at index 3
    // gives 2, which is kWarn.
    if (lower == kLevelNames[i]) return static_cast<Level>(i - 1);
  }
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  int i = static_cast<int>(level) + 1;
  if (i < 0 || i > 6) return "info";
  return kLevelNames[i];
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
// Relaxed order is enough because the level guards no other data; another thread may just see a
// change a little later.
Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

std::string Value::FormatTime(std::chrono::system_clock::time_point t) {
  return timeutil::FormatRFC3339Nano(timeutil::Local(t));
}

std::optional<common::Error> MemoryWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // The line feed that Log adds is taken off, so Lines gives the bare JSON texts.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  lines_.emplace_back(line);
  return std::nullopt;
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

Logger::Logger(std::shared_ptr<Writer> out, std::string context, Clock clock)
    : out_(std::move(out)), context_(std::move(context)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so an unset clock is replaced here, before Format can
  // use it.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<Interface> Logger::WithError(const std::optional<common::Error>& err) const {
  std::string ctx = context_;
  if (err) ctx += EncodeMember("error", err->Text());
  return std::make_shared<Logger>(out_, std::move(ctx), clock_);
}

std::shared_ptr<Interface> Logger::WithField(std::string_view key, const Value& value) const {
  return std::make_shared<Logger>(out_, context_ + EncodeMember(key, value.Json()), clock_);
}

std::shared_ptr<Interface> Logger::WithFields(const std::map<std::string, Value>& fields) const {
  std::string ctx = context_;
  // The map gives its keys in ascending order, so equal fields produce equal context text.
  for (const auto& [k, v] : fields) ctx += EncodeMember(k, v.Json());
  return std::make_shared<Logger>(out_, std::move(ctx), clock_);
}

std::string Logger::Format(const Entry& e) const {
  std::string line;
  line.reserve(256);
  line += "{\"level\":\"";
  line += LevelName(e.level);
  line += '"';
  // The context is already encoded and starts with a comma, so it goes in raw and must follow a
  // member.
  line += context_;
  line += ",\"module\":";
  AppendJSONString(line, e.module);
  if (e.audit) line += ",\"type\":\"audit\"";
  // With an odd count, keys and values can no longer be paired, so all of them are kept as a plain
  // array: "user", 7, "x" gives ["user",7,"x"].
  if (e.fields.size() % 2 != 0) {
    line += ",\"error\":\"invalid number of fields\",\"fields\":[";
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
      if (i != 0) line += ',';
      detail::AppendJson(line, e.fields[i].Json());
    }
    line += ']';
  } else if (!e.fields.empty()) {
    // Later pairs replace earlier ones; keys in ascending byte order.
    std::map<std::string_view, const nlohmann::ordered_json*> sorted;
    for (std::size_t i = 0; i < e.fields.size(); i += 2) {
      // A pair whose key is not a text, such as a number or an error, is left out together with
      // its value.
      if (!e.fields[i].IsText()) continue;
      // The map holds views and pointers into e.fields, which stay valid because the entry is not
      // changed while it is formatted.
      sorted[e.fields[i].Json().get_ref<const std::string&>()] = &e.fields[i + 1].Json();
    }
    for (const auto& [k, v] : sorted) {
      line += ',';
      AppendJSONString(line, k);
      line += ':';
      detail::AppendJson(line, *v);
    }
  }
  if (e.error != nullptr) {
    line += ",\"error\":";
    AppendJSONString(line, e.error->Text());
  }
  line += ",\"time\":\"";
  line += timeutil::FormatRFC3339Nano(timeutil::Local(clock_()));
  line += '"';
  if (!e.message.empty()) {
    line += ",\"message\":";
    AppendJSONString(line, e.message);
  }
  line += '}';
  return line;
}

void Logger::Log(const Entry& e) {
  bool fatal = e.level == Level::kFatal;
  if (Enabled(e.level)) {
    std::string line = Format(e);
    line += '\n';
    if (auto err = out_->Write(line)) {
      // The notice goes straight to standard error, since logging it would use the writer that has
      // just failed.
      std::string notice = "logger: failed to write entry: " + err->Text() + "\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, notice.data(), notice.size());
    }
  }
  if (fatal) {
    // _exit runs no destructors or exit handlers, so the writer has to be closed here.
    out_->Close();
    ::_exit(1);
  }
}

std::shared_ptr<Logger> NewLoggerTo(std::string_view level_name, std::string_view service,
                                    std::shared_ptr<Writer> out, Options options) {
  SetLevel(GetLogLevel(level_name));
  return std::make_shared<Logger>(std::move(out), EncodeMember("service", std::string(service)),
                                  std::move(options.clock));
}

Result<std::shared_ptr<Logger>> NewLogger(std::string_view level_name, std::string_view service,
                                          const std::string& path, Options options) {
  // The level is set before the file is opened, so it holds even when this function returns an
  // error.
  SetLevel(GetLogLevel(level_name));
  // Trim serves only to recognise a blank path; any other path is used as given, spaces included.
  if (Trim(path).empty()) {
    return NewLoggerTo(level_name, service, std::make_shared<FdWriter>(STDOUT_FILENO, false),
                       std::move(options));
  }
  std::filesystem::path p(path);
  if (auto err = MakeDirs(p.parent_path())) return *err;
  // O_APPEND moves each write to the current end of the file, and O_CLOEXEC keeps the descriptor
  // from programs started later with exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return common::PathError("open", path, errno);
  return NewLoggerTo(level_name, service, std::make_shared<FdWriter>(fd, true), std::move(options));
}

}  // namespace common::logger

// The structured logger every component takes at construction.
//
// A Logger writes one record per line, in JSON or text, through a backend
// (output, format, level and hooks) shared by every logger derived from it.
// Loggers are values: the With... operations return new loggers with more
// fields and never change the receiver, so one logger may be shared by any
// number of threads.
//
// Record layout:
//   json: {"error":"...","level":"info","msg":"...","pid":42,"time":"2026-...Z"}
//         (keys sorted; a field named time, level or msg is written as
//         "fields.time", ...; <, > and & escaped as \u003c...)
//   text: time=2026-...Z level=info msg="a message" key=value ...
//         (fields sorted after time, level and msg; values quoted unless
//         made of letters, digits and -._/@^+; empty values as "")
// Timestamps are UTC with milliseconds.
#ifndef OSTREL_INTERNAL_LOG_LOGGER_H_
#define OSTREL_INTERNAL_LOG_LOGGER_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/value.h"

namespace ostrel::log {

// Levels from most to least severe; a record is written when its level is
// not greater than the logger's.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The name written into records ("warning", not "warn").
std::string_view LevelName(Level level);
// Parses a level name in any case: panic, fatal, error, warn, warning, info,
// debug, trace.
Result<Level> ParseLevel(std::string_view name);

using Fields = std::map<std::string, Value>;

// One record on its way to the output; hooks may change it.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
};

// Sees, and may change, every record of the levels it answers before it is
// formatted. Hooks run in the order they were registered.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const;  // all levels
  virtual Error Fire(Record& record) = 0;
};

enum class Format { kJSON, kText };

// Formats a record as one line, newline included.
std::string FormatRecord(Format format, const Record& record);

// The part a family of loggers shares: output, format, level and hooks.
class Backend {
 public:
  Backend(std::shared_ptr<Writer> output, Format format, Level level);
  void AddHook(std::shared_ptr<Hook> hook);

  bool Enabled(Level level) const { return level <= level_; }
  Level level() const { return level_; }
  const std::shared_ptr<Writer>& output() const { return output_; }

  // Runs the hooks, formats and writes one record.
  void Write(Record record) const;

 private:
  std::shared_ptr<Writer> output_;
  Format format_;
  Level level_;
  std::vector<std::vector<std::shared_ptr<Hook>>> hooks_;  // by level
  mutable std::mutex mu_;  // serialises writes of this backend
};

class Logger {
 public:
  // A logger whose records go nowhere.
  Logger();
  explicit Logger(std::shared_ptr<const Backend> backend, Fields fields = {});

  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Log(Level level, std::string_view msg) const;

  // The same, with the fields of the context's logger and request (see
  // LogContext).
  void DebugContext(const Context& ctx, std::string_view msg) const { LogContext(ctx, Level::kDebug, msg); }
  void InfoContext(const Context& ctx, std::string_view msg) const { LogContext(ctx, Level::kInfo, msg); }
  void WarnContext(const Context& ctx, std::string_view msg) const { LogContext(ctx, Level::kWarning, msg); }
  void ErrorContext(const Context& ctx, std::string_view msg) const { LogContext(ctx, Level::kError, msg); }
  // Writes with this logger's fields, then those of the logger carried by
  // ctx, then the request-logging fields of ctx; later sources win.
  void LogContext(const Context& ctx, Level level, std::string_view msg) const;

  bool Enabled(Level level) const { return backend_->Enabled(level); }

  // Syncs the output when it can be synced.
  ostrel::Error Flush() const;
  // Where the records go.
  const std::shared_ptr<Writer>& Output() const { return backend_->output(); }

  Logger WithError(const ostrel::Error& err) const { return WithField("error", Value(err)); }
  Logger WithField(std::string key, Value value) const;
  Logger WithFields(const Fields& fields) const;

  // The logger's own fields.
  const Fields& Data() const { return *fields_; }
  const std::shared_ptr<const Backend>& backend() const { return backend_; }

  // A context carrying this logger, with no fields added to it yet.
  Context ToContext(const Context& ctx) const;

 private:
  std::shared_ptr<const Backend> backend_;
  std::shared_ptr<const Fields> fields_;
};

// The tags of a request: fields that every record written through the
// request's context carries. One set is stored in the call's context when
// the call starts and filled in as the call learns about itself, so every
// context derived from it sees later additions too.
class Tags {
 public:
  void Set(const std::string& key, Value value);
  // A copy of the tags.
  log::Fields Values() const;

 private:
  mutable std::mutex mu_;
  log::Fields values_;
};

Context ContextWithTags(const Context& ctx, std::shared_ptr<Tags> tags);
// The tag set ctx carries, or nullptr.
std::shared_ptr<Tags> TagsFromContext(const Context& ctx);

// The logger ctx carries, extended by the request's tags and by the fields
// added to the context since (AddFields); a logger that writes nothing when
// ctx carries none.
Logger FromContext(const Context& ctx);
// Adds fields to the logger ctx carries, for later FromContext calls on ctx
// and the contexts derived from it. Nothing happens when it carries none.
void AddFields(const Context& ctx, const Fields& fields);

// The request-logging middleware keeps a flat list of fields (key, value,
// key, value, ...) in a request's context.
Context InjectLoggingFields(const Context& ctx, std::vector<Value> fields);
std::vector<Value> ExtractLoggingFields(const Context& ctx);
// The flat list as a map; a trailing key without value maps to "".
Fields ConvertLoggingFields(const std::vector<Value>& fields);

// Builds the process logger writing to output in format "json" or "text" at
// the named level, with the hooks in order; every record carries "pid".
// Unless SkipReplacingGlobalLoggers is on, the process-wide logger and the
// RPC library's internal logger are configured the same way.
Result<Logger> Configure(std::shared_ptr<Writer> output, std::string_view format, std::string_view level,
                         std::vector<std::shared_ptr<Hook>> hooks = {});

// The logger of a short-lived command-line subcommand: text records of
// errors only, on standard error; the process-wide loggers follow suit.
Logger ConfigureCommand();

// When set before Configure, Configure leaves the process-wide loggers alone.
void SkipReplacingGlobalLoggers(bool skip);

// The process-wide logger for code that takes no Logger: text records of
// level info and above on standard error until Configure replaces it.
Logger Global();

// The level of the RPC library's logger for a configured level and the
// library's severity variable (empty when unset): INFO/ERROR/WARNING in
// either case choose; otherwise "info" and "" become warning and any other
// level stays.
std::string GrpcLoggerLevel(std::string_view configured, std::string_view severity_env);

}  // namespace ostrel::log

#endif  // OSTREL_INTERNAL_LOG_LOGGER_H_

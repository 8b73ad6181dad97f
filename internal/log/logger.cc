/*
 * Turns log calls into lines of JSON or text. A Logger pairs a shared Backend with a constant
 * field map; Log checks the level and copies the fields into a Record, and Backend::Write runs the
 * hooks on it, formats it and writes it under one lock. A context holds its logger through a
 * shared carrier, so fields added later reach the contexts derived from it as well. Configure
 * builds separate backends over one output for the logger it returns, the process-wide one and the
 * RPC library's, and replaces the latter two under the Globals mutex.
 */
#include "internal/log/logger.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/log/sync_writer.h"

namespace ostrel::log {

namespace {

// Indexed by the numeric value of Level, so the order must match the enum. Its size also sets the
// number of hook lists in a Backend.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char matters: std::tolower is undefined for negative values, which a plain char
  // can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "2006-01-02T15:04:05.000Z"
std::string FormatTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1
  // ms, corrected to -1 s and 999 ms, which prints as 23:59:59.999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

// A field that would hide the record's own time, level or message moves
// aside under "fields.<key>".
Fields PrefixFieldClashes(const Fields& fields) {
  Fields out = fields;
  for (std::string_view key : {"time", "msg", "level"}) {
    auto it = out.find(std::string(key));
    if (it == out.end()) continue;
    // The value is moved out first because erase destroys the entry it lives in. A field already
    // named "fields.msg" is replaced by the one moved aside.
    Value v = std::move(it->second);
    out.erase(it);
    out["fields." + std::string(key)] = std::move(v);
  }
  return out;
}

bool NeedsQuoting(std::string_view text) {
  // An empty value is quoted so that it shows as "" and not as a bare "key=".
  if (text.empty()) return true;
  for (unsigned char ch : text) {
    const bool safe = std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '/' || ch == '@' ||
                      ch == '^' || ch == '+';
    if (!safe) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, const Value& v) {
  // Other kinds are rendered first and then judged as text: a list of a and b becomes [a b], which
  // needs quotes for its brackets and space.
  const std::string text = v.kind() == Value::Kind::kString ? v.as_string() : Sprintf("%v", v);
  out += NeedsQuoting(text) ? Quote(text) : text;
}

std::string FormatJSON(const Record& record) {
  // Clashing fields must move aside before the three assignments below, which would otherwise
  // overwrite them. The map then yields all keys in sorted order.
  Fields data = PrefixFieldClashes(record.fields);
  data["time"] = FormatTime(record.time);
  data["msg"] = record.message;
  data["level"] = std::string(LevelName(record.level));
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, key);
    out.push_back(':');
    json::Append(out, value);
  }
  out += "}\n";
  return out;
}

std::string FormatText(const Record& record) {
  const Fields data = PrefixFieldClashes(record.fields);
  std::string out = "time=";
  // The colons in a timestamp force quotes, so every text line begins with time=".
  AppendTextValue(out, FormatTime(record.time));
  out += " level=";
  out += LevelName(record.level);
  // An empty message leaves out "msg=" altogether.
  if (!record.message.empty()) {
    out += " msg=";
    AppendTextValue(out, record.message);
  }
  for (const auto& [key, value] : data) {
    out.push_back(' ');
    out += key;
    out.push_back('=');
    AppendTextValue(out, value);
  }
  out.push_back('\n');
  return out;
}

const std::shared_ptr<const Backend>& DiscardBackend() {
  // Never destroyed, so loggers used during program exit still have a backend. At kPanic the level
  // check turns away every other level before a record is built, and the writer drops the rest.
  static const auto* backend =
      new std::shared_ptr<const Backend>(std::make_shared<Backend>(std::make_shared<DiscardWriter>(), Format::kText,
                                                                   Level::kPanic));
  return *backend;
}

// What a context carries: a logger and the fields added to it since.
struct ContextLogger {
  // Set by ToContext before the carrier is shared and not changed afterwards, so it is read
  // without the lock.
  Logger logger;
  // Guards added. It is mutable because FromContext locks it through a const reference.
  mutable std::mutex mu;
  Fields added;
};

const ContextKey<std::shared_ptr<ContextLogger>> kContextLoggerKey{"log.logger"};
const ContextKey<std::vector<Value>> kLoggingFieldsKey{"log.logging_fields"};
const ContextKey<std::shared_ptr<Tags>> kTagsKey{"log.tags"};

// The process-wide loggers.
struct Globals {
  std::mutex mu;
  bool skip_replacing = false;
  Logger global;
  std::shared_ptr<const Logger> grpc;  // read by the RPC library's log sink
};

Globals& GlobalState() {
  // Never destroyed, so code that logs while the process exits can still reach it.
  static auto* globals = [] {
    auto* g = new Globals;
    g->global = Logger(std::make_shared<Backend>(std::make_shared<SyncWriter>(std::make_shared<FdWriter>(2)),
                                                 Format::kText, Level::kInfo));
    return g;
  }();
  return *globals;
}

void GrpcLogSink(gpr_log_func_args* args) {
  std::shared_ptr<const Logger> logger;
  {
    Globals& g = GlobalState();
    std::lock_guard lock(g.mu);
    // Only the pointer is copied under the lock. The copy keeps the logger alive if Configure
    // replaces it meanwhile, and the write below does not hold up other users of the globals.
    logger = g.grpc;
  }
  if (!logger) return;
  Level level = Level::kInfo;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = Level::kDebug; break;
    case GPR_LOG_SEVERITY_INFO: level = Level::kInfo; break;
    case GPR_LOG_SEVERITY_ERROR: level = Level::kError; break;
  }
  logger->Log(level, args->message);
}

// Builds one backend (format, level, hooks).
Result<std::shared_ptr<Backend>> ConfigureBackend(const std::shared_ptr<Writer>& output, std::string_view format,
                                                  std::string_view level,
                                                  const std::vector<std::shared_ptr<Hook>>& hooks) {
  Format fmt;
  // Format names must match exactly, unlike level names, which ParseLevel takes in any case.
  if (format == "json") {
    fmt = Format::kJSON;
  } else if (format == "text") {
    fmt = Format::kText;
  } else {
    return std::unexpected(Errorf("invalid logger format %q", format));
  }
  auto lvl = ParseLevel(level);
  if (!lvl) return std::unexpected(Errorf("parse level: %w", lvl.error()));
  auto backend = std::make_shared<Backend>(output, fmt, *lvl);
  // AddHook takes no lock, so hooks must be in place before the backend is shared with loggers.
  for (const auto& hook : hooks) backend->AddHook(hook);
  return backend;
}

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[static_cast<int>(level)]; }

Result<Level> ParseLevel(std::string_view name) {
  const std::string lower = Lower(name);
  if (lower == "warn") return Level::kWarning;
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    // The index is the enum value: "debug" is found at 5, which is kDebug.
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::unexpected(Errorf("not a valid level: %q", name));
}

std::vector<Level> Hook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo, Level::kDebug, Level::kTrace};
}

std::string FormatRecord(Format format, const Record& record) {
  return format == Format::kJSON ? FormatJSON(record) : FormatText(record);
}

Backend::Backend(std::shared_ptr<Writer> output, Format format, Level level)
    : output_(std::move(output)), format_(format), level_(level), hooks_(std::size(kLevelNames)) {}

void Backend::AddHook(std::shared_ptr<Hook> hook) {
  // Each level has its own list in order of registration, so Write only visits the hooks that
  // asked for the record's level.
  for (Level level : hook->Levels()) hooks_[static_cast<size_t>(level)].push_back(hook);
}

// Takes its own copy of the record for the hooks to change. The lock is held while they run, so a
// hook must not log through this same backend.
void Backend::Write(Record record) const {
  std::lock_guard lock(mu_);
  // The list is picked once, before the first hook runs. A hook that changes the level changes
  // what is printed, not which hooks follow.
  for (const auto& hook : hooks_[static_cast<size_t>(record.level)]) {
    // A failed hook is reported on the output itself; the remaining hooks still run and the record
    // is still written.
    if (Error err = hook->Fire(record)) {
      (void)output_->Write("Failed to fire hook: " + err.Message() + "\n");
    }
  }
  (void)output_->Write(FormatRecord(format_, record));
}

Logger::Logger() : backend_(DiscardBackend()), fields_(std::make_shared<const Fields>()) {}

Logger::Logger(std::shared_ptr<const Backend> backend, Fields fields)
    : backend_(std::move(backend)), fields_(std::make_shared<const Fields>(std::move(fields))) {}

void Logger::Log(Level level, std::string_view msg) const {
  // Checked first, so a record below the level costs neither a copy of the fields nor a clock
  // reading.
  if (!backend_->Enabled(level)) return;
  backend_->Write(Record{std::chrono::system_clock::now(), level, std::string(msg), *fields_});
}

void Logger::LogContext(const Context& ctx, Level level, std::string_view msg) const {
  if (!backend_->Enabled(level)) return;
  Fields fields = *fields_;
  // Only the fields of the carried logger are used; the receiver's backend decides level and
  // output. The logger is kept in a variable so that the map behind Data() lives through the loop.
  const Logger carried = FromContext(ctx);
  for (const auto& [k, v] : carried.Data()) fields[k] = v;
  for (auto& [k, v] : ConvertLoggingFields(ExtractLoggingFields(ctx))) fields[k] = std::move(v);
  backend_->Write(Record{std::chrono::system_clock::now(), level, std::string(msg), std::move(fields)});
}

// The return type is qualified because Error inside Logger names the logging method. Outputs of
// other types have nothing to sync and report success.
ostrel::Error Logger::Flush() const {
  const auto& out = backend_->output();
  if (auto* sync = dynamic_cast<SyncWriter*>(out.get())) return sync->Sync();
  if (auto* fd = dynamic_cast<FdWriter*>(out.get())) return SyncFd(fd->fd());
  return ostrel::Error();
}

Logger Logger::WithField(std::string key, Value value) const {
  Fields fields = *fields_;
  fields[std::move(key)] = std::move(value);
  return Logger(backend_, std::move(fields));
}

Logger Logger::WithFields(const Fields& added) const {
  Fields fields = *fields_;
  for (const auto& [k, v] : added) fields[k] = v;
  return Logger(backend_, std::move(fields));
}

Context Logger::ToContext(const Context& ctx) const {
  // A fresh carrier has no added fields. Those added to an earlier logger of ctx carry over only
  // if this logger came from FromContext.
  auto carried = std::make_shared<ContextLogger>();
  carried->logger = *this;
  return WithValue(ctx, kContextLoggerKey, std::move(carried));
}

void Tags::Set(const std::string& key, Value value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

Fields Tags::Values() const {
  std::lock_guard lock(mu_);
  return values_;
}

Context ContextWithTags(const Context& ctx, std::shared_ptr<Tags> tags) {
  return WithValue(ctx, kTagsKey, std::move(tags));
}

std::shared_ptr<Tags> TagsFromContext(const Context& ctx) {
  const auto* tags = ctx.Value(kTagsKey);
  return tags ? *tags : nullptr;
}

Logger FromContext(const Context& ctx) {
  const auto* carried = ctx.Value(kContextLoggerKey);
  if (carried == nullptr) return Logger();
  const ContextLogger& c = **carried;
  Logger logger = c.logger;
  // Tests for a missing key and for a stored null pointer, since ContextWithTags accepts either
  // kind of pointer.
  if (const auto* tags = ctx.Value(kTagsKey); tags != nullptr && *tags != nullptr) {
    Fields values = (*tags)->Values();
    if (!values.empty()) logger = logger.WithFields(values);
  }
  std::lock_guard lock(c.mu);
  // Fields are layered as logger, tags, added, and the later layer wins: a key "t" set as a tag
  // and through AddFields shows the added value.
  return c.added.empty() ? logger : logger.WithFields(c.added);
}

void AddFields(const Context& ctx, const Fields& fields) {
  const auto* carried = ctx.Value(kContextLoggerKey);
  if (carried == nullptr) return;
  ContextLogger& c = **carried;
  std::lock_guard lock(c.mu);
  // Changes the carrier in place, so every context sharing it sees the fields, the parents back to
  // the ToContext call included.
  for (const auto& [k, v] : fields) c.added[k] = v;
}

Context InjectLoggingFields(const Context& ctx, std::vector<Value> fields) {
  std::vector<Value> all = ExtractLoggingFields(ctx);
  // Appends to a copy, leaving ctx with its own list. Each call should pass whole pairs: {"a"}
  // followed by {"b", 1} would be read as a=b and 1="".
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  return WithValue(ctx, kLoggingFieldsKey, std::move(all));
}

std::vector<Value> ExtractLoggingFields(const Context& ctx) {
  const auto* fields = ctx.Value(kLoggingFieldsKey);
  return fields ? *fields : std::vector<Value>();
}

Fields ConvertLoggingFields(const std::vector<Value>& list) {
  Fields out;
  for (size_t i = 0; i < list.size(); i += 2) {
    const Value& key = list[i];
    const std::string k = key.kind() == Value::Kind::kString ? key.as_string() : Sprintf("%v", key);
    // A key that occurs again replaces the earlier value, so fields injected last win.
    out[k] = i + 1 < list.size() ? list[i + 1] : Value("");
  }
  return out;
}

std::string GrpcLoggerLevel(std::string_view configured, std::string_view severity_env) {
  // Only these exact spellings count. Any other value, such as "DEBUG", leaves the choice to the
  // configured level.
  if (severity_env == "INFO" || severity_env == "info") return "info";
  if (severity_env == "ERROR" || severity_env == "error") return "error";
  if (severity_env == "WARNING" || severity_env == "warning") return "warning";
  if (configured == "info" || configured.empty()) return "warning";
  return std::string(configured);
}

Result<Logger> Configure(std::shared_ptr<Writer> output, std::string_view format, std::string_view level,
                         std::vector<std::shared_ptr<Hook>> hooks) {
  // Each backend locks only its own writes, while output and hooks are shared by up to three of
  // them, so both must cope with calls from several threads.
  auto backend = ConfigureBackend(output, format, level, hooks);
  if (!backend) return std::unexpected(Errorf("configuring logger: %w", backend.error()));
  const Fields pid{{"pid", Value(static_cast<int64_t>(::getpid()))}};

  Globals& g = GlobalState();
  std::unique_lock lock(g.mu);
  if (!g.skip_replacing) {
    // Everything that can fail is built before the globals are touched, so an error leaves the
    // previous loggers in place.
    auto global = ConfigureBackend(output, format, level, hooks);
    if (!global) return std::unexpected(Errorf("configuring process-wide logger: %w", global.error()));
    const char* severity = std::getenv("GRPC_VERBOSITY");
    auto grpc_backend =
        ConfigureBackend(output, format, GrpcLoggerLevel(level, severity ? severity : ""), hooks);
    if (!grpc_backend) return std::unexpected(Errorf("configuring global gRPC logger: %w", grpc_backend.error()));

    g.global = Logger(*global);
    Fields grpc_fields = pid;
    grpc_fields["system"] = "system";
    g.grpc = std::make_shared<const Logger>(*grpc_backend, std::move(grpc_fields));
    const Level grpc_level = (*grpc_backend)->level();
    // Warning has no severity of its own here and falls to ERROR: a configured "info" with the
    // variable unset becomes warning, which is less than kInfo.
    gpr_set_log_verbosity(grpc_level >= Level::kDebug  ? GPR_LOG_SEVERITY_DEBUG
                          : grpc_level >= Level::kInfo ? GPR_LOG_SEVERITY_INFO
                                                       : GPR_LOG_SEVERITY_ERROR);
    // Installed after g.grpc is set, so the sink finds a logger from its first message.
    gpr_set_log_function(&GrpcLogSink);
  }
  return Logger(*backend, pid);
}

Logger ConfigureCommand() {
  auto logger = Configure(std::make_shared<SyncWriter>(std::make_shared<FdWriter>(2)), "text", "error");
  if (!logger) {
    // There is no logger to report with at this point, hence plain stderr.
    std::fprintf(stderr, "%s\n", logger.error().Message().c_str());
    std::exit(1);
  }
  return *logger;
}

void SkipReplacingGlobalLoggers(bool skip) {
  Globals& g = GlobalState();
  std::lock_guard lock(g.mu);
  g.skip_replacing = skip;
}

Logger Global() {
  Globals& g = GlobalState();
  std::lock_guard lock(g.mu);
  // Returns a copy, so a caller that keeps it goes on using the old backend after a later
  // Configure.
  return g.global;
}

}  // namespace ostrel::log

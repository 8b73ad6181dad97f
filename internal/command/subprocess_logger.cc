#include "internal/command/subprocess_logger.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "corvik/correlation/correlation.h"
#include "internal/base/format.h"

namespace ostrel::command {

namespace {

constexpr char kLogConfigurationEnvVar[] = "OSTREL_LOG_CONFIGURATION";

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The member of object whose key matches name in any case; null when none.
// Of several matching keys, an exact match wins, then the last one.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (equalFold(it.key(), name)) found = &it.value();
  }
  return found;
}

struct subprocessConfiguration {
  uint64_t fileDescriptor = 0;
  std::string format;
  std::string level;
};

Result<std::string> stringField(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* v = member(object, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), name));
  return v->get<std::string>();
}

Result<subprocessConfiguration> decode(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Errorf("%s", e.what()));
  }
  subprocessConfiguration cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return std::unexpected(Errorf("json: cannot unmarshal %s into a configuration", doc.type_name()));
  if (const nlohmann::json* fd = member(doc, "FileDescriptor"); fd != nullptr && !fd->is_null()) {
    if (!fd->is_number_unsigned()) {
      return std::unexpected(Errorf("json: cannot unmarshal %s into field FileDescriptor of type uint", fd->dump()));
    }
    cfg.fileDescriptor = fd->get<uint64_t>();
  }
  if (const nlohmann::json* config = member(doc, "Config"); config != nullptr && !config->is_null()) {
    if (!config->is_object()) return std::unexpected(Errorf("json: cannot unmarshal %s into field Config", config->type_name()));
    auto format = stringField(*config, "format");
    if (!format) return std::unexpected(format.error());
    auto level = stringField(*config, "level");
    if (!level) return std::unexpected(level.error());
    cfg.format = std::move(*format);
    cfg.level = std::move(*level);
  }
  return cfg;
}

}  // namespace

std::optional<std::string> LookupProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<SubprocessLogger> NewSubprocessLogger(const Context& ctx, const EnvLookup& getenv, std::string_view component) {
  const std::string value = getenv(kLogConfigurationEnvVar).value_or("");
  auto cfg = decode(value);
  if (!cfg) return std::unexpected(Errorf("unmarshal: %w", cfg.error()));
  // A number beyond the descriptors' range cannot name an inherited one.
  if (cfg->fileDescriptor > static_cast<uint64_t>(INT_MAX)) {
    return std::unexpected(Errorf("invalid log writer file descriptor: %d", cfg->fileDescriptor));
  }
  auto file = std::make_shared<PipeWriter>(static_cast<int>(cfg->fileDescriptor));
  auto logger = log::Configure(file, cfg->format, cfg->level);
  if (!logger) {
    Error err = Errorf("configure: %w", logger.error());
    if (Error cerr = file->Close()) err = Join(err, Errorf("close: %w", cerr));
    return std::unexpected(err);
  }
  return SubprocessLogger{
      logger->WithFields({{"component", std::string(component)},
                          {"correlation_id", correlation::ExtractFromContext(ctx)}}),
      file,
  };
}

}  // namespace ostrel::command

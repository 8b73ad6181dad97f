#include "internal/git/smudge/smudge.h"

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/value.h"

#include <nlohmann/json.hpp>

namespace ostrel::smudge {

namespace {

Value wendexValue(const config::Wendex& w) {
  const config::HTTPSettings& http = w.http_settings;
  return Value::Record{
      {"url", w.url},
      {"relative_url_root", w.relative_url_root},
      {"http_settings", Value::Record{{"read_timeout", http.read_timeout},
                                      {"user", http.user},
                                      {"password", http.password},
                                      {"ca_file", http.ca_file},
                                      {"ca_path", http.ca_path}}},
      {"secret_file", w.secret_file},
      {"secret", w.secret},
  };
}

Value tlsValue(const config::TLS& tls) {
  Value::Record record{{"cert_path", tls.certificate_path}, {"key_path", tls.key_path}, {"key", tls.key}};
  if (tls.min_version.ProtocolVersion() != 0) record.emplace_back("min_version", tls.min_version.String());
  return record;
}

// Decoding: keys missing or null keep their zero values; a value of the
// wrong type fails. Messages name the key, never the value.
class decodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

void readString(const nlohmann::json& object, const char* key, std::string& out) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return;
  if (!v->is_string()) throw decodeError(Sprintf("json: cannot unmarshal %s into field %s of type string", v->type_name(), key));
  out = v->get<std::string>();
}

const nlohmann::json* readObject(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  if (v != nullptr && !v->is_object()) throw decodeError(Sprintf("json: cannot unmarshal %s into field %s", v->type_name(), key));
  return v;
}

void decodeWendex(const nlohmann::json& j, config::Wendex& w) {
  if (!j.is_object()) throw decodeError(Sprintf("json: cannot unmarshal %s into the internal API settings", j.type_name()));
  readString(j, "url", w.url);
  readString(j, "relative_url_root", w.relative_url_root);
  const nlohmann::json* http = readObject(j, "http_settings");
  if (http == nullptr) http = readObject(j, "http-settings");
  if (http != nullptr) {
    if (const nlohmann::json* t = member(*http, "read_timeout")) {
      if (!t->is_number_unsigned()) throw decodeError("json: cannot unmarshal into field read_timeout of type uint64");
      w.http_settings.read_timeout = t->get<uint64_t>();
    }
    readString(*http, "user", w.http_settings.user);
    readString(*http, "password", w.http_settings.password);
    readString(*http, "ca_file", w.http_settings.ca_file);
    readString(*http, "ca_path", w.http_settings.ca_path);
  }
  readString(j, "secret_file", w.secret_file);
  readString(j, "secret", w.secret);
}

void decodeTLS(const nlohmann::json& j, config::TLS& tls) {
  if (!j.is_object()) throw decodeError(Sprintf("json: cannot unmarshal %s into the TLS settings", j.type_name()));
  readString(j, "cert_path", tls.certificate_path);
  readString(j, "key_path", tls.key_path);
  readString(j, "key", tls.key);
  std::string version;
  readString(j, "min_version", version);
  if (version.empty()) {
    tls.min_version = config::TLSVersion();
    return;
  }
  auto parsed = config::TLSVersion::Parse(version);
  if (!parsed) throw decodeError(parsed.error().Message());
  tls.min_version = *parsed;
}

// Parses text as JSON and hands it to decode; the parser's own message
// would quote the text, so only its position is kept.
template <typename F>
Error decodeJSON(std::string_view text, F decode) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf("invalid JSON at byte %d", static_cast<int64_t>(e.byte));
  }
  try {
    decode(doc);
  } catch (const decodeError& e) {
    return NewError(e.what());
  } catch (const nlohmann::json::exception&) {
    return NewError("json: value out of range");
  }
  return Error();
}

// The value of the last entry of env named name; "" when there is none.
std::string lookup(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    } else if (entry.size() == name.size() + 1 && entry.starts_with(name) && entry.back() == '=') {
      value.clear();
    }
  }
  return value;
}

}  // namespace

Result<Config> ConfigFromEnvironment(const std::vector<std::string>& env) {
  if (const std::string encoded = lookup(env, kConfigEnvironmentKey); !encoded.empty()) {
    Config cfg;
    // The fields keep their zero values when their keys are missing.
    cfg.TLS.min_version = config::TLSVersion();
    Error err = decodeJSON(encoded, [&](const nlohmann::json& j) {
      if (!j.is_object()) throw decodeError(Sprintf("json: cannot unmarshal %s into the configuration", j.type_name()));
      readString(j, "wx_repository", cfg.WxRepository);
      if (const nlohmann::json* w = readObject(j, "wendex")) decodeWendex(*w, cfg.Wendex);
      if (const nlohmann::json* t = readObject(j, "tls")) decodeTLS(*t, cfg.TLS);
      if (const nlohmann::json* d = member(j, "driver_type")) {
        if (!d->is_number_integer()) throw decodeError("json: cannot unmarshal into field driver_type of type int");
        cfg.Driver = static_cast<DriverType>(d->get<int>());
      }
    });
    if (err) return std::unexpected(Errorf("unable to unmarshal config: %w", err));
    return cfg;
  }

  Config cfg;
  cfg.TLS.min_version = config::TLSVersion();
  cfg.WxRepository = lookup(env, "WX_REPOSITORY");
  if (cfg.WxRepository.empty()) return std::unexpected(NewError("error loading project: WX_REPOSITORY is not defined"));
  const std::string internal = lookup(env, "WX_INTERNAL_CONFIG");
  if (internal.empty()) return std::unexpected(NewError("unable to retrieve WX_INTERNAL_CONFIG"));
  if (Error err = decodeJSON(internal, [&](const nlohmann::json& j) { decodeWendex(j, cfg.Wendex); })) {
    return std::unexpected(Errorf("unable to unmarshal WX_INTERNAL_CONFIG: %w", err));
  }
  const std::string tls = lookup(env, "OSTREL_TLS");
  if (tls.empty()) return std::unexpected(NewError("unable to retrieve OSTREL_TLS"));
  if (Error err = decodeJSON(tls, [&](const nlohmann::json& j) { decodeTLS(j, cfg.TLS); })) {
    return std::unexpected(Errorf("unable to unmarshal OSTREL_TLS: %w", err));
  }
  return cfg;
}

std::string Config::JSON() const {
  return json::Marshal(Value::Record{
      {"wx_repository", WxRepository},
      {"wendex", wendexValue(Wendex)},
      {"tls", tlsValue(TLS)},
      {"driver_type", static_cast<int>(Driver)},
  });
}

Result<std::string> Config::Environment() const { return Sprintf("%s=%s", kConfigEnvironmentKey, JSON()); }

Result<config::GitConfig> Config::GitConfiguration(const config::Cfg& cfg) const {
  std::string key;
  switch (Driver) {
    case DriverType::kFilter:
      key = "filter.lfs.smudge";
      break;
    case DriverType::kProcess:
      key = "filter.lfs.process";
      break;
    default:
      return std::unexpected(Errorf("unknown driver type: %v", static_cast<int>(Driver)));
  }
  // Git runs the value through the shell.
  return config::GitConfig{.key = key, .value = exec::QuoteShellWord(cfg.BinaryPath("ostrel-lfs-smudge"))};
}

}  // namespace ostrel::smudge

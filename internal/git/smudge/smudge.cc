#include "internal/git/smudge/smudge.h"

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/value.h"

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

}  // namespace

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
  return config::GitConfig{.key = key, .value = cfg.BinaryPath("ostrel-lfs-smudge")};
}

}  // namespace ostrel::smudge

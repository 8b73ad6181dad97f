#include "internal/git/smudge/smudge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ostrel::smudge {
namespace {

Config sample() {
  Config c;
  c.WxRepository = "project-7";
  c.Wendex.url = "http+unix:///run/wendex.socket";
  c.Wendex.relative_url_root = "/root";
  c.Wendex.http_settings.read_timeout = 30;
  c.Wendex.http_settings.user = "u";
  c.Wendex.http_settings.password = "p";
  c.Wendex.http_settings.ca_file = "/ca.pem";
  c.Wendex.http_settings.ca_path = "/cas";
  c.Wendex.secret_file = "/secret";
  c.Wendex.secret = "s3cr<t>";
  c.TLS.certificate_path = "/cert.pem";
  c.TLS.key_path = "/key.pem";
  c.TLS.key = "-----BEGIN PRIVATE KEY-----";
  c.TLS.min_version = config::kTLS13;
  c.Driver = DriverType::kProcess;
  return c;
}

TEST(SmudgeTest, EnvironmentCarriesTheWholeConfigurationAsJSON) {
  Result<std::string> entry = sample().Environment();
  ASSERT_TRUE(entry.has_value());
  const std::string prefix = "OSTREL_LFS_SMUDGE_CONFIG=";
  ASSERT_EQ(entry->substr(0, prefix.size()), prefix);
  // The keys in their order; the filter reads the secret and key from here.
  EXPECT_EQ(entry->substr(prefix.size()),
            R"({"wx_repository":"project-7","wendex":{"url":"http+unix:///run/wendex.socket",)"
            R"("relative_url_root":"/root","http_settings":{"read_timeout":30,"user":"u","password":"p",)"
            R"("ca_file":"/ca.pem","ca_path":"/cas"},"secret_file":"/secret","secret":"s3cr\u003ct\u003e"},)"
            R"("tls":{"cert_path":"/cert.pem","key_path":"/key.pem","key":"-----BEGIN PRIVATE KEY-----",)"
            R"("min_version":"TLS 1.3"},"driver_type":1})");

  // An unset minimum version is left out; every other key stays, empty.
  Config empty;
  empty.TLS.min_version = config::TLSVersion();
  const nlohmann::json parsed = nlohmann::json::parse(empty.JSON());
  EXPECT_FALSE(parsed["tls"].contains("min_version"));
  EXPECT_EQ(parsed["tls"]["key"], "");
  EXPECT_EQ(parsed["wendex"]["secret"], "");
  EXPECT_EQ(parsed["driver_type"], 0);
}

TEST(SmudgeTest, GitConfigurationInstallsTheFilterOfTheDriverType) {
  config::Cfg cfg;
  cfg.runtime_dir = "/run/ostrel";
  cfg.bin_dir = "/usr/lib/ostrel";
  Config c = sample();
  struct Case {
    DriverType driver;
    std::string key;
  };
  for (const Case& tc :
       {Case{DriverType::kFilter, "filter.lfs.smudge"}, Case{DriverType::kProcess, "filter.lfs.process"}}) {
    c.Driver = tc.driver;
    Result<config::GitConfig> entry = c.GitConfiguration(cfg);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->key, tc.key);
    EXPECT_EQ(entry->value, cfg.BinaryPath("ostrel-lfs-smudge"));
  }
  c.Driver = static_cast<DriverType>(2);
  Result<config::GitConfig> unknown = c.GitConfiguration(cfg);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown driver type: 2");
}

}  // namespace
}  // namespace ostrel::smudge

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

TEST(SmudgeTest, ConfigFromEnvironmentReadsWhatEnvironmentWrote) {
  const Config want = sample();
  Result<std::string> entry = want.Environment();
  ASSERT_TRUE(entry.has_value());
  // The last entry of a name wins, so an earlier stale one does not count.
  Result<Config> got = ConfigFromEnvironment({"OSTREL_LFS_SMUDGE_CONFIG={}", "PATH=/bin", *entry});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->JSON(), want.JSON());

  // Keys that are missing keep their zero values; nothing is validated.
  got = ConfigFromEnvironment({R"(OSTREL_LFS_SMUDGE_CONFIG={"driver_type":7})"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(static_cast<int>(got->Driver), 7);
  EXPECT_EQ(got->TLS.min_version.ProtocolVersion(), 0);
  EXPECT_EQ(got->WxRepository, "");
}

TEST(SmudgeTest, ConfigFromEnvironmentFallsBackToTheOlderVariables) {
  const std::vector<std::string> legacy = {
      "WX_REPOSITORY=project-3",
      R"(WX_INTERNAL_CONFIG={"url":"http://127.0.0.1:9","secret":"s","http_settings":{"read_timeout":5}})",
      R"(OSTREL_TLS={"cert_path":"/c.pem","key_path":"/k.pem"})",
  };
  Result<Config> got = ConfigFromEnvironment(legacy);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->WxRepository, "project-3");
  EXPECT_EQ(got->Wendex.url, "http://127.0.0.1:9");
  EXPECT_EQ(got->Wendex.http_settings.read_timeout, 5u);
  EXPECT_EQ(got->TLS.certificate_path, "/c.pem");
  EXPECT_EQ(got->Driver, DriverType::kFilter);

  // An empty OSTREL_LFS_SMUDGE_CONFIG counts as absent.
  std::vector<std::string> withEmpty = legacy;
  withEmpty.push_back("OSTREL_LFS_SMUDGE_CONFIG=");
  EXPECT_TRUE(ConfigFromEnvironment(withEmpty).has_value());
}

TEST(SmudgeTest, ConfigFromEnvironmentErrorsNeverQuoteTheSecrets) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  const std::string internal = R"(WX_INTERNAL_CONFIG={"secret":"hunter2"})";
  const std::vector<Case> cases = {
      {{}, "error loading project: WX_REPOSITORY is not defined"},
      {{"WX_REPOSITORY=p"}, "unable to retrieve WX_INTERNAL_CONFIG"},
      {{"WX_REPOSITORY=p", internal}, "unable to retrieve OSTREL_TLS"},
      {{"WX_REPOSITORY=p", internal, "OSTREL_TLS=[]"}, "unable to unmarshal OSTREL_TLS: "},
      {{"WX_REPOSITORY=p", R"(WX_INTERNAL_CONFIG={"secret":"hunter2")"}, "unable to unmarshal WX_INTERNAL_CONFIG: "},
      {{R"(OSTREL_LFS_SMUDGE_CONFIG={"wendex":{"secret":"hunter2"},"tls":{"key":"hunter2")"},
       "unable to unmarshal config: "},
      {{R"(OSTREL_LFS_SMUDGE_CONFIG={"wendex":{"secret":["hunter2"]}})"}, "unable to unmarshal config: "},
  };
  for (const Case& c : cases) {
    Result<Config> got = ConfigFromEnvironment(c.env);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace ostrel::smudge

#include "corvik/url/url.h"

#include <gtest/gtest.h>

namespace ostrel::url {
namespace {

TEST(ParseTest, Parts) {
  const struct {
    const char* raw;
    std::string scheme, host, path, raw_query, opaque;
  } cases[] = {
      {"otlp://collector:4318", "otlp", "collector:4318", "", "", ""},
      {"OTLP+TLS://Collector:4318/v1/traces?a=b", "otlp+tls", "Collector:4318", "/v1/traces", "a=b", ""},
      {"otlp:///only/path", "otlp", "", "/only/path", "", ""},
      {"stackdriver?service=x&project_id=p", "", "", "stackdriver", "service=x&project_id=p", ""},
      {"stackdriver://", "stackdriver", "", "", "", ""},
      {"mailto:someone", "mailto", "", "", "", "someone"},
      {"/a%20b", "", "", "/a b", "", ""},
      {"", "", "", "", "", ""},
      {"http://[::1]:80/x", "http", "[::1]:80", "/x", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.raw);
    ASSERT_TRUE(u.has_value()) << c.raw << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.raw;
    EXPECT_EQ(u->opaque, c.opaque) << c.raw;
  }
}

TEST(ParseTest, UserHostnameAndPort) {
  auto u = Parse("https://public:secret@sentry.example.com:9000/42");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->user, "public");
  EXPECT_EQ(u->password, "secret");
  EXPECT_EQ(u->Hostname(), "sentry.example.com");
  EXPECT_EQ(u->Port(), "9000");
  EXPECT_EQ(Parse("http://[::1]:80")->Hostname(), "::1");
  EXPECT_EQ(Parse("http://host")->Port(), "");
}

TEST(ParseTest, Failures) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"://host", R"(parse "://host": missing protocol scheme)"},
      {"a b:c/d", R"(parse "a b:c/d": first path segment in URL cannot contain colon)"},
      {"otlp://host:port", R"(parse "otlp://host:port": invalid port ":port" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"/%zz", R"(parse "/%zz": invalid URL escape "%zz")"},
      {"x\ny", "parse \"x\\ny\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.raw);
    ASSERT_FALSE(u.has_value()) << c.raw;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST(ParseQueryTest, ValuesInOrderAndBadPairsLeftOut) {
  const Values got = ParseQuery("a=1&b=x+y%21&a=2&bad=%zz&semi;colon=1&&flag&=empty");
  const Values want = {{"a", {"1", "2"}}, {"b", {"x y!"}}, {"flag", {""}}, {"", {"empty"}}};
  EXPECT_EQ(got, want);
}

TEST(EncodeTest, FormEncodingInNameOrder) {
  EXPECT_EQ(QueryEscape("a b/[]?&=+~-_.\xff"), "a+b%2F%5B%5D%3F%26%3D%2B~-_.%FF");
  const Values values = {{"z", {"last"}}, {"disk_paths[]", {"b c", "a"}}, {"", {"empty name"}}};
  EXPECT_EQ(Encode(values), "=empty+name&disk_paths%5B%5D=b+c&disk_paths%5B%5D=a&z=last");
  EXPECT_EQ(ParseQuery(Encode(values)), values);
  EXPECT_EQ(Encode({}), "");
}

}  // namespace
}  // namespace ostrel::url

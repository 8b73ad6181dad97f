/*
 * Pins down what the internal API client sends, how it turns a status, content type and body into
 * a result or an error text, and which calls enter its latency histogram. Most tests script a fake
 * platform with Set, call a real HTTPClient and then read the recorded requests back with
 * received(). The table-driven answer tests keep one server and one client for the whole table, so
 * requests and observations pile up and the final count must equal the number of cases. Other
 * tests aim at a socket nobody listens on, to see the failure of the transport itself, while the
 * media type and stub tests need no server.
 */
#include "internal/wendex/wendex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/fs.h"
#include "internal/base/format.h"
#include "internal/version/version.h"
#include "internal/wendex/mediatype.h"
#include "internal/wendex/wendextest/fake.h"

namespace ostrel::wendex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Without a secret file the client signs with the secret "s", which the request body test later
// verifies. With a file the inline secret stays empty, so the file is the sole source. A failed
// construction is recorded as a test failure and gives nullptr, which callers dereference
// unchecked; a broken construction therefore shows up first as this message.
std::shared_ptr<HTTPClient> Client(const std::string& url, const std::string& secret_file = "") {
  config::Wendex cfg{.url = url, .secret_file = secret_file, .secret = secret_file.empty() ? "s" : ""};
  auto client = NewHTTPClient(log::Logger(), cfg, config::TLS{}, prometheus::Config{});
  EXPECT_TRUE(client) << client.error().Message();
  return client ? *client : nullptr;
}

// Reads the count out of the collected metrics by the label's value; the label's name is not
// looked at. An endpoint with no series gives 0, the same as a series without samples, so a test
// that needs to prove that no series exists has to inspect Collect itself, as the object pool test
// does.
uint64_t Observations(const HTTPClient& client, const std::string& endpoint) {
  for (const auto& family : client.Collect()) {
    for (const auto& metric : family.metric) {
      if (metric.label.size() == 1 && metric.label[0].value == endpoint) return metric.histogram.sample_count;
    }
  }
  return 0;
}
uint64_t CheckObservations(const HTTPClient& client) { return Observations(client, "check"); }

// The platform on a Unix socket, as deployments reach it, and a client of it.
struct SocketPlatform {
  // The order of the three members matters: both the server and the client take their socket path
  // from dir, so it is constructed first. Destruction runs the other way, which lets the client go
  // before the server and the server before the directory that holds its socket.
  testhelper::TempDir dir;
  wendextest::UnixSocketAPI api{dir.Join("api.sock")};
  std::shared_ptr<HTTPClient> client = Client("http+unix://" + dir.Join("api.sock"));
};

// A context of an RPC whose caller's address was recorded as remote_ip.
Context FromUserAt(const std::string& ip) {
  // The address goes into incoming metadata, where the client looks for it. A plain Background
  // context has no such entry, and requests made with it carry no X-Forwarded-For header.
  return metadata::NewIncomingContext(Context::Background(), metadata::MD::Pairs({"remote_ip", ip}));
}

// The values are picked to show up in the encoded request: the quote in RepoPath is dropped from
// "project", and the client context holds bytes that are not printable, so it must travel as
// base64. Its literal is split after \x02 because a hex escape takes in as many hex digits as
// follow, and the "c" of "ctx" would become part of it.
AllowedParams SomePush(std::string wx_id = "key-42") {
  return AllowedParams{.RepoPath = "/storage/it's/repo.git",
                       .RelativePath = "its/repo.git",
                       .GitObjectDirectory = "objects/incoming-1",
                       .GitAlternateObjectDirectories = {"objects"},
                       .WXRepository = "project-1",
                       .WXID = std::move(wx_id),
                       .WXProtocol = "ssh",
                       .Changes = "a b refs/heads/main\n",
                       .PushOptions = {"ci.skip"},
                       .ClientContext = "\x01\x02" "ctx"};
}

// A status/content-type/body case of one method: the answer it gets and
// the error text it gives ("" for success).
struct AnswerCase {
  wendextest::Answer answer;
  // Besides error texts, some tables put markers here for calls that succeed with a negative
  // answer: "not allowed: " followed by the message for Allowed, and "false" for PreReceive and
  // PostReceive. The loop over the table must test for these before it treats the text as an
  // error.
  std::string want;
};

// The answer of a case, to tell the cases' failures apart.
std::string Describe(const wendextest::Answer& answer) {
  return std::to_string(answer.status) + " " + answer.content_type + " " + answer.body;
}

// A failure's message starts with want, and is want exactly unless want
// ends in ": " (what the decoder said follows).
void ExpectMessage(const Error& err, const std::string& want, const std::string& context) {
  EXPECT_THAT(err.Message(), StartsWith(want)) << context;
  // The trailing ": " is the switch between the two comparisons. "get: 201" has to match in full,
  // while "decode response body: " is compared as a prefix, so the wording of the JSON decoder can
  // change without breaking the tests.
  if (!want.ends_with(": ")) {
    EXPECT_EQ(err.Message(), want) << context;
  }
}

// The failure of a hook's call for case c: its message, and the rate limit
// error exactly when the platform answered 429.
void ExpectHookFailure(const Error& err, const AnswerCase& c) {
  ExpectMessage(err, c.want, Describe(c.answer));
  // Checks both directions: a 429 must be recognisable with Is even when the method has put its
  // own prefix before "rate limited", and no other status may be taken for a rate limit.
  EXPECT_EQ(Is(err, client::WendexRateLimitedError()), c.answer.status == 429) << Describe(c.answer);
}

// Covers the path where the secret comes from a file, and shows that an unknown key in the answer
// does no harm. A successful check is one GET and one observation.
TEST(CheckTest, DecodesThePlatformsAnswer) {
  wendextest::FakeAPI api;
  api.Set("/api/v1/internal/check",
          {200, "application/json",
           R"({"wendex_version":"17.1","wendex_revision":"abc","api_version":"v4","redis":true,"extra":1})"});
  testhelper::TempDir dir;
  auto client = Client(api.URL(), dir.Write("secret", "from-file"));
  auto info = client->Check(Context::Background());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, "17.1");
  EXPECT_EQ(info->Revision, "abc");
  EXPECT_EQ(info->APIVersion, "v4");
  EXPECT_TRUE(info->RedisReachable);
  EXPECT_EQ(CheckObservations(*client), 1u);
  const auto got = api.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].headers.at("user-agent"), "ostrel/" + version::GetVersionString());
}

// The cases fail at three different stages. A 500 is already an error of the transport, which
// takes its text from the "message" of the JSON body. A 204 passes the transport and is refused by
// Check for not being 200. The last two have status 200 and fail in the decoder; Check does not
// look at the content type, so even the text/html answer is reported as a decoding failure.
TEST(CheckTest, Failures) {
  wendextest::FakeAPI api;
  auto client = Client(api.URL());
  const struct {
    wendextest::Answer answer;
    std::string want;
  } cases[] = {
      {{500, "application/json", R"({"message":"boom"})"}, "HTTP GET to Wendex endpoint /check failed: boom"},
      {{204, "application/json", ""}, "Check HTTP request failed with status: 204"},
      {{200, "text/html", "<html>"}, "failed to decode response from /check endpoint: "},
      {{200, "application/json", R"({"redis":"yes"})"}, "failed to decode response from /check endpoint: "},
  };
  for (const auto& c : cases) {
    api.Set("/api/v1/internal/check", c.answer);
    auto info = client->Check(Context::Background());
    ASSERT_FALSE(info) << c.want;
    EXPECT_THAT(info.error().Message(), StartsWith(c.want));
  }

  // The directory exists but nothing listens on the socket. Building the client still succeeds,
  // since it does not connect until the first call. The error is compared in full, so no detail of
  // the failed connection may leak into it, and the failed attempt is still observed.
  testhelper::TempDir dir;
  auto unreachable = Client("http+unix://" + dir.Join("nobody.sock"));
  auto info = unreachable->Check(Context::Background());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "HTTP GET to Wendex endpoint /check failed: Internal API unreachable");
  EXPECT_EQ(CheckObservations(*unreachable), 1u);
}

// Construction fails early on bad settings, before a request is made, so the hosts named here need
// not exist. Each failing case spoils one setting and leaves the others usable, which ties the
// error text to the step that refused it.
TEST(CheckTest, Construction) {
  testhelper::TempDir dir;
  // An escaped slash in the socket path is valid percent encoding and must be accepted. "%zz" in
  // the next case is not, and the decoder's error has to name the offending escape.
  auto decoded = Client("http+unix://" + dir.Join("a%2Fb.sock"));
  EXPECT_TRUE(decoded);

  auto bad = NewHTTPClient(log::Logger(), config::Wendex{.url = "http://x/%zz", .secret = "s"}, config::TLS{},
                           prometheus::Config{});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("%zz"));

  // The inline secret is left empty here, so the missing file cannot be covered up by another
  // source.
  auto no_secret = NewHTTPClient(log::Logger(), config::Wendex{.url = "http://x", .secret_file = dir.Join("none")},
                                 config::TLS{}, prometheus::Config{});
  ASSERT_FALSE(no_secret);
  EXPECT_THAT(no_secret.error().Message(), StartsWith("reading secret file: "));

  auto bad_cert = NewHTTPClient(log::Logger(), config::Wendex{.url = "https://x", .secret = "s"},
                                config::TLS{.certificate_path = dir.Join("none.pem"), .key_path = dir.Join("none.key")},
                                prometheus::Config{});
  ASSERT_FALSE(bad_cert);
  EXPECT_THAT(bad_cert.error().Message(), StartsWith("getting certificate: "));

  auto bad_prefix = NewHTTPClient(log::Logger(), config::Wendex{.url = "ftp://x", .secret = "s"}, config::TLS{},
                                  prometheus::Config{});
  ASSERT_FALSE(bad_prefix);
  EXPECT_EQ(bad_prefix.error().Message(), "building new HTTP client for Wendex API: unknown Wendex URL prefix");
}

TEST(MediaTypeTest, TypesAndParameters) {
  using Params = std::map<std::string, std::string>;
  // Some rows rest on fine rules. In a quoted value the backslash before a quote is dropped but
  // the one before z is kept, giving x;"y\z. A repeated parameter is accepted when both values
  // agree (a=1 twice) and refused when they differ. Numbered pieces are joined in order: v*0*
  // decodes %41 to "A" and v*1 adds "b", giving "Ab". The piece u*1* ends in a broken escape and
  // contributes nothing, so u stays "x". A media type without a slash, such as "attachment", is
  // valid.
  const struct {
    std::string value;
    std::string type;  // empty: fails with err
    Params params;
    std::string err;
  } cases[] = {
      {"application/json", "application/json", {}, ""},
      {" Application/JSON ; Charset=UTF-8 ;", "application/json", {{"charset", "UTF-8"}}, ""},
      {"text/plain; a=\"x;\\\"y\\z\"; b=1", "text/plain", {{"a", "x;\"y\\z"}, {"b", "1"}}, ""},
      {"text/plain; a=1; a=1", "text/plain", {{"a", "1"}}, ""},
      {"attachment", "attachment", {}, ""},
      {"a/b; t*=utf-8''%E2%82%AC; u*0=x; u*1*=%41%; v*0*=us-ascii'en'%41; v*1=b", "a/b",
       {{"t", "\xE2\x82\xAC"}, {"u", "x"}, {"v", "Ab"}}, ""},
      {"", "", {}, "mime: no media type"},
      {"; charset=utf-8", "", {}, "mime: no media type"},
      {"application json", "", {}, "mime: expected slash after first token"},
      {"application/", "", {}, "mime: expected token after slash"},
      {"application/json/x", "", {}, "mime: unexpected content after media subtype"},
      {"application/json; charset", "", {}, "mime: invalid media parameter"},
      {"application/json; a=\"open", "", {}, "mime: invalid media parameter"},
      {"application/json; a=1; a=2", "", {}, "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.value);
    if (c.type.empty()) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Message(), c.err) << c.value;
      continue;
    }
    // Types come back in lower case, as do parameter names, whereas parameter values keep their
    // case: "Charset=UTF-8" is found under "charset" as "UTF-8".
    ASSERT_TRUE(got) << c.value << ": " << got.error().Message();
    EXPECT_EQ(got->type, c.type) << c.value;
    EXPECT_EQ(got->params, c.params) << c.value;
  }
}

TEST(StubClientTest, AllowsEverythingAndConnectsNowhere) {
  const stubClient stub;
  const Context ctx = Context::Background();
  auto info = stub.Check(ctx);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "stub client does not connect to internal API");

  // The identifier would be refused by ParseWXID, so this shows that the stub does not examine the
  // push at all.
  auto allowed = stub.Allowed(ctx, AllowedParams{.WXID = "not even valid"});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, std::make_pair(true, std::string()));
  auto increased = stub.PreReceive(ctx, "project-1");
  ASSERT_TRUE(increased);
  EXPECT_TRUE(*increased);
  auto decreased = stub.PostReceive(ctx, "project-1", "key-1", "a b c", "", {});
  ASSERT_TRUE(decreased);
  EXPECT_TRUE(decreased->first);
  EXPECT_TRUE(decreased->second.empty());
  auto members = stub.ObjectPoolMembers(ctx, {"@pools/aa/bb"}, "default", true);
  ASSERT_TRUE(members);
  // The result is the absence of a map, not an empty one; callers must test for it before looking
  // up a pool.
  EXPECT_FALSE(members->has_value());
}

TEST(AllowedTest, Answers) {
  SocketPlatform p;
  // The order of checks can be read from the cases. Error statuses such as 403, 429 and 502 come
  // from the transport, unprefixed, with the JSON "message" as text when there is one; a 429
  // ignores it and says "rate limited". Then the status must be 200 or 300, unlike PreReceive and
  // PostReceive, which refuse 300. Next comes the content type, which is why "{}" sent as
  // text/plain is never decoded. The decoder is last: it tolerates text after the JSON value but
  // not an empty body.
  const AnswerCase cases[] = {
      {{200, "application/json", R"({"status":true,"message":"welcome","extra":1})"}, ""},
      {{300, "application/json", R"({"status":true,"message":"welcome"})"}, ""},
      {{200, "application/json; charset=utf-8", R"({"status":true,"message":"welcome"})"}, ""},
      {{200, "Application/JSON ; charset=\"utf-8\"", R"({"status":true,"message":"welcome"} trailing)"}, ""},
      {{200, "application/json", R"({"status":false,"message":"frozen"})"}, "not allowed: frozen"},
      {{201, "application/json", "{}"}, "wendex api is not accessible: 201"},
      {{204, "application/json", ""}, "wendex api is not accessible: 204"},
      {{302, "application/json", "{}"}, "wendex api is not accessible: 302"},
      {{403, "application/json", R"({"message":"You are not allowed to push code to this project."})"},
       "You are not allowed to push code to this project."},
      {{429, "application/json", R"({"message":"slow down"})"}, "rate limited"},
      {{502, "text/html", "<html>"}, "Internal API error (502)"},
      {{200, "text/plain", "{}"}, "/allowed endpoint respond with unsupported content type: text/plain"},
      {{200, "", "{}"}, "/allowed endpoint respond with unsupported content type: mime: no media type"},
      {{200, "application/json; charset", "{}"},
       "/allowed endpoint respond with unsupported content type: mime: invalid media parameter"},
      {{200, "application/json", "<html>"}, "decoding response from /allowed endpoint: "},
      {{200, "application/json", ""}, "decoding response from /allowed endpoint: "},
      {{200, "application/json", R"({"status":"yes"})"}, "decoding response from /allowed endpoint: "},
  };
  for (const auto& c : cases) {
    p.api.Set("/api/v1/internal/allowed", c.answer);
    auto got = p.client->Allowed(Context::Background(), SomePush());
    const std::string context = Describe(c.answer);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << context << ": " << got.error().Message();
      EXPECT_EQ(*got, std::make_pair(true, std::string("welcome"))) << context;
    } else if (c.want.starts_with("not allowed: ")) {
      ASSERT_TRUE(got) << context << ": " << got.error().Message();
      // 13 is the length of "not allowed: ", so "not allowed: frozen" leaves "frozen" to compare.
      EXPECT_EQ(*got, std::make_pair(false, c.want.substr(13))) << context;
    } else {
      ASSERT_FALSE(got) << context;
      ExpectHookFailure(got.error(), c);
    }
  }
  // The failed calls count as well: one observation for each row, whatever its outcome.
  EXPECT_EQ(Observations(*p.client, "allowed"), std::size(cases));
}

TEST(AllowedTest, RequestBody) {
  SocketPlatform p;
  p.api.Set("/api/v1/internal/allowed", {200, "application/json", R"({"status":true})"});
  ASSERT_TRUE(p.client->Allowed(FromUserAt("10.0.0.9"), SomePush()));
  // "username-" with nothing after it is a valid identifier whose name is empty. With the other
  // fields empty too, the body shrinks to the two keys that are present regardless, "action" and
  // "env".
  ASSERT_TRUE(p.client->Allowed(Context::Background(), AllowedParams{.WXID = "username-"}));

  const auto got = p.api.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/v1/internal/allowed");
  // Keys in their order; no "'" in the project; the client context in base64.
  EXPECT_EQ(got[0].body,
            R"({"action":"git-receive-pack","wx_repository":"project-1","project":"/storage/its/repo.git",)"
            R"("changes":"a b refs/heads/main\n","protocol":"ssh","relative_path":"its/repo.git",)"
            R"("env":"{\"GIT_ALTERNATE_OBJECT_DIRECTORIES_RELATIVE\":[\"objects\"],)"
            R"(\"GIT_OBJECT_DIRECTORY_RELATIVE\":\"objects/incoming-1\"}",)"
            R"("key_id":"42","push_options":["ci.skip"],"ostrel_client_context_bin":"AQJjdHg="})");
  EXPECT_EQ(got[0].headers.at("x-forwarded-for"), "10.0.0.9");
  // "s" is the secret that the Client helper configures when it gets no secret file.
  EXPECT_TRUE(wendextest::VerifyToken(got[0], "s"));
  // Empty keys are left out; no alternates are null in "env".
  EXPECT_EQ(got[1].body,
            R"({"action":"git-receive-pack",)"
            R"("env":"{\"GIT_ALTERNATE_OBJECT_DIRECTORIES_RELATIVE\":null,\"GIT_OBJECT_DIRECTORY_RELATIVE\":\"\"}"})");
  EXPECT_FALSE(got[1].headers.contains("x-forwarded-for"));
}

TEST(AllowedTest, UserIdentifiers) {
  // What follows the prefix must be ASCII digits to the very end for keys and users, so an empty
  // rest, a sign, a trailing newline and a digit of another script are all refused. A username may
  // be anything, even "key-1 x", because the first prefix decides. Prefixes are case sensitive, so
  // "Key-42" fails.
  const struct {
    std::string wx_id;
    std::string username, key_id, user_id;  // all empty and valid=false: refused
    bool valid = true;
  } cases[] = {
      {"key-42", "", "42", ""},
      {"user-7", "", "", "7"},
      {"username-builder", "builder", "", ""},
      {"username-", "", "", ""},
      {"username-key-1 x", "key-1 x", "", ""},
      {"key-", "", "", "", false},
      {"key-4a", "", "", "", false},
      {"key-4\n", "", "", "", false},
      {"user-+1", "", "", "", false},
      {"user-\u0663", "", "", "", false},  // an Arabic-Indic digit
      {"42", "", "", "", false},
      {"", "", "", "", false},
      {"Key-42", "", "", "", false},
  };
  SocketPlatform p;
  p.api.Set("/api/v1/internal/allowed", {200, "application/json", R"({"status":true})"});
  // Counts the requests that should have reached the server so far. The server's list keeps
  // growing over the loop, so a refused identifier is shown to send nothing by the list keeping
  // this length.
  size_t requests = 0;
  for (const auto& c : cases) {
    auto got = p.client->Allowed(Context::Background(), AllowedParams{.WXID = c.wx_id});
    if (!c.valid) {
      ASSERT_FALSE(got) << c.wx_id;
      // The expected text is built with the same %q, so quotes and the newline of "key-4\n" appear
      // in the message in escaped form.
      EXPECT_EQ(got.error().Message(), Sprintf("setting wx_id: wx_id=%q is invalid", c.wx_id));
      EXPECT_EQ(p.api.received().size(), requests) << c.wx_id << ": nothing is sent";
      continue;
    }
    ASSERT_TRUE(got) << c.wx_id << ": " << got.error().Message();
    const auto received = p.api.received();
    ASSERT_EQ(received.size(), ++requests);
    const auto body = nlohmann::json::parse(received.back().body);
    // Looks at all three keys for each identifier, which also catches one that lands under a
    // second key. Naming the type of the first pair lets the bare braces after it convert to the
    // same type.
    for (const auto& [key, want] : {std::pair<const char*, std::string>{"username", c.username},
                                    {"key_id", c.key_id},
                                    {"user_id", c.user_id}}) {
      // An empty expectation means the key must be missing; a key present with an empty value
      // would fail.
      if (want.empty()) {
        EXPECT_FALSE(body.contains(key)) << c.wx_id << " " << key;
      } else {
        EXPECT_EQ(body.value(key, ""), want) << c.wx_id << " " << key;
      }
    }
  }
  // Refusals before any request are observed too.
  EXPECT_EQ(Observations(*p.client, "allowed"), std::size(cases));
}

TEST(PreReceiveTest, Answers) {
  SocketPlatform p;
  // Here an empty want stands for an answer of true. A JSON null decodes like an object without
  // the key, which gives false and no error, while an array is refused. Unlike in Allowed, a
  // status of 300 is a failure, and errors of the transport get a prefix naming the endpoint.
  const AnswerCase cases[] = {
      {{200, "application/json", R"({"reference_counter_increased":true})"}, ""},
      {{200, "application/json; charset=utf-8", R"({"reference_counter_increased":true})"}, ""},
      {{200, "application/json", R"({"reference_counter_increased":false})"}, "false"},
      {{200, "application/json", "null"}, "false"},
      {{300, "application/json", "{}"}, "pre-receive call failed with status: 300"},
      {{201, "application/json", "{}"}, "pre-receive call failed with status: 201"},
      {{429, "application/json", "{}"}, "http post to wendex api /pre_receive endpoint: rate limited"},
      {{500, "application/json", R"({"message":"boom"})"}, "http post to wendex api /pre_receive endpoint: boom"},
      {{200, "text/plain", "{}"}, "/pre_receive endpoint respond with unsupported content type: text/plain"},
      {{200, "", "{}"}, "/pre_receive endpoint respond with unsupported content type: mime: no media type"},
      {{200, "application/json", "[true]"}, "decoding response from /pre_receive endpoint: "},
  };
  for (const auto& c : cases) {
    p.api.Set("/api/v1/internal/pre_receive", c.answer);
    auto got = p.client->PreReceive(FromUserAt("10.0.0.9"), "project-1");
    const std::string context = Describe(c.answer);
    if (c.want.empty() || c.want == "false") {
      ASSERT_TRUE(got) << context << ": " << got.error().Message();
      // For the two successful kinds of row, want is empty exactly when the counter is expected to
      // have been raised.
      EXPECT_EQ(*got, c.want.empty()) << context;
      continue;
    }
    ASSERT_FALSE(got) << context;
    ExpectHookFailure(got.error(), c);
  }
  EXPECT_EQ(Observations(*p.client, "pre-receive"), std::size(cases));
  const auto got = p.api.received();
  ASSERT_FALSE(got.empty());
  // The path is spelled with an underscore, while the latency label read just above is
  // "pre-receive" with a hyphen.
  EXPECT_EQ(got[0].path, "/api/v1/internal/pre_receive");
  EXPECT_EQ(got[0].body, R"({"wx_repository":"project-1"})");
  EXPECT_EQ(got[0].headers.at("x-forwarded-for"), "10.0.0.9");
}

TEST(PostReceiveTest, Answers) {
  SocketPlatform p;
  const std::string messages =
      R"({"reference_counter_decreased":true,"messages":[{"message":"Create a merge request","type":"basic"},)"
      R"({"message":"Frozen soon","type":"alert","x":1}]})";
  // The wording separates two content type failures: one that cannot be parsed is "invalid", one
  // that parses but is not JSON is "unsupported". "json" without a slash still parses and falls in
  // the second group. In the body, null messages become an empty list, but an object in place of
  // the array, or a number as a message's text, fails the whole answer.
  const AnswerCase cases[] = {
      {{200, "application/json", messages}, ""},
      {{200, "application/json;charset=UTF-8", messages}, ""},
      {{200, "application/json", R"({"reference_counter_decreased":false,"messages":null})"}, "false"},
      {{300, "application/json", "{}"}, "post-receive call failed with status: 300"},
      {{201, "application/json", "{}"}, "post-receive call failed with status: 201"},
      {{429, "application/json", "{}"}, "http post to wendex api /post_receive endpoint: rate limited"},
      {{404, "text/html", "<html>"}, "http post to wendex api /post_receive endpoint: Internal API error (404)"},
      {{200, "text/plain", "{}"}, "/post_receive endpoint respond with unsupported content type: text/plain"},
      {{200, "", "{}"}, "/post_receive endpoint respond with invalid content type: mime: no media type"},
      {{200, "json", "{}"}, "/post_receive endpoint respond with unsupported content type: json"},
      {{200, "application/json", R"({"messages":{"message":"x"}})"}, "decoding response from /post_receive endpoint: "},
      {{200, "application/json", R"({"messages":[{"message":1}]})"}, "decoding response from /post_receive endpoint: "},
  };
  for (const auto& c : cases) {
    p.api.Set("/api/v1/internal/post_receive", c.answer);
    auto got = p.client->PostReceive(Context::Background(), "project-1", "key-7", "a b refs/heads/main\n",
                                     "\x01\x02" "ctx", {"ci.skip", "x=y"});
    const std::string context = Describe(c.answer);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << context << ": " << got.error().Message();
      EXPECT_TRUE(got->first);
      // The size is asserted before the elements are indexed, since indexing past the end of a
      // vector is undefined. The order of the messages is that of the answer.
      ASSERT_EQ(got->second.size(), 2u) << context;
      EXPECT_EQ(got->second[0].Message, "Create a merge request");
      EXPECT_EQ(got->second[0].Type, "basic");
      EXPECT_EQ(got->second[1].Message, "Frozen soon");
      EXPECT_EQ(got->second[1].Type, "alert");
      continue;
    }
    if (c.want == "false") {
      ASSERT_TRUE(got) << context << ": " << got.error().Message();
      EXPECT_FALSE(got->first);
      EXPECT_TRUE(got->second.empty());
      continue;
    }
    ASSERT_FALSE(got) << context;
    ExpectHookFailure(got.error(), c);
  }
  EXPECT_EQ(Observations(*p.client, "post-receive"), std::size(cases));
}

TEST(PostReceiveTest, RequestBody) {
  SocketPlatform p;
  p.api.Set("/api/v1/internal/post_receive", {200, "application/json", "{}"});
  ASSERT_TRUE(p.client->PostReceive(Context::Background(), "project-1", "key-7", "a b refs/heads/main\n",
                                    "\x01\x02" "ctx", {"ci.skip"}));
  ASSERT_TRUE(p.client->PostReceive(Context::Background(), "project-<1>", "username-x", "", "", {}));
  const auto got = p.api.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/v1/internal/post_receive");
  EXPECT_EQ(got[0].body,
            R"({"changes":"a b refs/heads/main\n","ostrel_client_context_bin":"AQJjdHg=","wx_repository":"project-1",)"
            R"("identifier":"key-7","push_options":["ci.skip"]})");
  // The five keys always, null for no client context and no push options.
  EXPECT_EQ(got[1].body,
            R"({"changes":"","ostrel_client_context_bin":null,"wx_repository":"project-\u003c1\u003e",)"
            R"("identifier":"username-x","push_options":null})");
}

TEST(ObjectPoolMembersTest, QueryAndAnswers) {
  SocketPlatform p;
  // The two targets differ in "upstream_only", which is left out when false, not sent as "false".
  // Paths repeat the key "disk_paths[]", with its brackets percent-encoded, in the order given:
  // "b" stays before "a". Answers are scripted for the full target including the query, so a
  // request encoded differently would not get them.
  const std::string upstream =
      "/api/v1/internal/ostrel/object_pool_members?disk_paths%5B%5D=b&disk_paths%5B%5D=a&storage=default"
      "&upstream_only=true";
  const std::string all = "/api/v1/internal/ostrel/object_pool_members?disk_paths%5B%5D=b&disk_paths%5B%5D=a"
                          "&storage=default";
  p.api.Set(upstream, {200, "application/json",
                       R"({"b":[{"relative_path":"@hashed/aa.git","public":true,"is_upstream":true,"x":1}],"a":null})"});
  p.api.Set(all, {200, "text/plain", "null"});  // no content-type check here

  auto members = p.client->ObjectPoolMembers(FromUserAt("10.0.0.9"), {"b", "a"}, "default", true);
  ASSERT_TRUE(members) << members.error().Message();
  ASSERT_TRUE(members->has_value());
  const ObjectPoolMembersMap& got = **members;
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got.at("b").size(), 1u);
  EXPECT_EQ(got.at("b")[0].RelativePath, "@hashed/aa.git");
  EXPECT_TRUE(got.at("b")[0].Public);
  EXPECT_TRUE(got.at("b")[0].IsUpstream);
  // A null in place of a pool's members keeps the pool in the map with an empty list. A null in
  // place of the whole answer, in the next call, gives no map.
  EXPECT_TRUE(got.at("a").empty());

  auto none = p.client->ObjectPoolMembers(Context::Background(), {"b", "a"}, "default", false);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // Taken before the failure cases below, which send further requests and would break the count of
  // two.
  const auto received = p.api.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, upstream);
  EXPECT_EQ(received[0].headers.at("x-forwarded-for"), "10.0.0.9");
  EXPECT_EQ(received[1].target, all);

  // A status other than 200 is reported by its number after "get: ", and an error of the transport
  // by its text after the same prefix. The last two rows have the right status but the wrong
  // shape: an array where an object is expected, and a string for a boolean.
  const AnswerCase cases[] = {
      {{201, "application/json", "{}"}, "get: 201"},
      {{429, "application/json", "{}"}, "get: rate limited"},
      {{500, "application/json", R"({"message":"boom"})"}, "get: boom"},
      {{200, "application/json", "[]"}, "decode response body: "},
      {{200, "application/json", R"({"b":[{"public":"yes"}]})"}, "decode response body: "},
  };
  for (const auto& c : cases) {
    p.api.Set(all, c.answer);
    auto failed = p.client->ObjectPoolMembers(Context::Background(), {"b", "a"}, "default", false);
    ASSERT_FALSE(failed) << c.want;
    ExpectMessage(failed.error(), c.want, Describe(c.answer));
  }
  // Looks for series and not for a count of 0, since an empty family is the stronger proof that
  // nothing was observed under any label.
  for (const auto& family : p.client->Collect()) EXPECT_TRUE(family.metric.empty()) << "no latency is recorded";
}

// Every method but ObjectPoolMembers observes its latency under its label
// whatever the outcome, a call whose transport fails included.
TEST(LatencyTest, FailedTransportsAreObserved) {
  testhelper::TempDir dir;
  auto client = Client("http+unix://" + dir.Join("nobody.sock"));
  const Context ctx = Context::Background();
  auto allowed = client->Allowed(ctx, SomePush());
  ASSERT_FALSE(allowed);
  // Allowed passes the transport's error on without a prefix, whereas the other methods called
  // here add one of their own.
  EXPECT_EQ(allowed.error().Message(), "Internal API unreachable");
  auto pre = client->PreReceive(ctx, "project-1");
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().Message(), "http post to wendex api /pre_receive endpoint: Internal API unreachable");
  auto post = client->PostReceive(ctx, "project-1", "key-1", "", "", {});
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().Message(), "http post to wendex api /post_receive endpoint: Internal API unreachable");
  ASSERT_FALSE(client->Check(ctx));
  auto members = client->ObjectPoolMembers(ctx, {"a"}, "default", false);
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().Message(), "get: Internal API unreachable");
  for (const char* endpoint : {"allowed", "pre-receive", "post-receive", "check"}) {
    EXPECT_EQ(Observations(*client, endpoint), 1u) << endpoint;
  }
  // Five methods were called but four series exist: the loop above finds the four expected labels,
  // and the total rules out a further one from ObjectPoolMembers.
  size_t series = 0;
  for (const auto& family : client->Collect()) series += family.metric.size();
  EXPECT_EQ(series, 4u);
}

}  // namespace
}  // namespace ostrel::wendex

/*
 * Passes the "ostrel-servers" value through both of its entrances, call metadata and the
 * environment variable OSTREL_SERVERS, and reads it back with ExtractOstrelServers or
 * ExtractOstrelServer. The reader takes its steps in order: metadata, key, verified mark, base64,
 * JSON, address form. A case aimed at a late step therefore has to satisfy the earlier ones, which
 * is what the two context helpers are for. Tokens in the inputs hold words such as "secret", so
 * that one copied into an error text is noticed.
 */
#include "internal/ostrel/storage/servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/value.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/storage/metadata.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/env.h"

namespace ostrel::storages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A verified call whose "ostrel-servers" values are these.
Context Call(std::initializer_list<std::string_view> values) {
  // Append keeps repeated values of a key side by side and in order, so two arguments make a call
  // with two values.
  metadata::MD md;
  for (auto v : values) md.Append(kOstrelServersKey, std::string(v));
  return ContextWithVerifiedToken(metadata::NewIncomingContext(Context(), std::move(md)));
}

// The text is encoded without being parsed, so malformed JSON gets through the base64 step and
// fails in the JSON step.
Context JSONCall(std::string_view json) { return Call({base64::Encode(json)}); }

TEST(OstrelServersTest, InjectAndExtract) {
  const Context out = InjectOstrelServers(Context(), "default", "unix:/tmp/s", "secret");
  // Extraction reads incoming metadata, while injection writes outgoing; the conversion plays the
  // part of the network between them.
  const Context call = ContextWithVerifiedToken(metadata::OutgoingToIncoming(out));
  auto server = ExtractOstrelServer(call, "default");
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ(*server, (ServerInfo{"unix:/tmp/s", "secret"}));

  // Server "b" has no token and an unknown member: the first reads as empty, the second is
  // ignored.
  const Context two = JSONCall(R"({"a":{"address":"tcp://a:1","token":"t"},"b":{"address":"tls://b:2","extra":1}})");
  auto servers = ExtractOstrelServers(two);
  ASSERT_TRUE(servers) << servers.error().Message();
  EXPECT_EQ(*servers, (OstrelServers{{"a", {"tcp://a:1", "t"}}, {"b", {"tls://b:2", ""}}}));
  const Error third = ExtractOstrelServer(two, "c").error();
  EXPECT_EQ(third.Message(), "storage name not found");
  // The two errors have the same text, so comparing messages cannot tell them apart; Is can.
  EXPECT_FALSE(Is(third, ErrStorageNotFound));

  // Only the first value counts.
  auto first = ExtractOstrelServers(Call({base64::Encode(R"({"x":null})"), "%%%"}));
  // "%%%" is not base64, so success shows that the second value was not decoded. A null server
  // still yields an entry, with both fields empty.
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->at("x").Zero());
  EXPECT_TRUE(ExtractOstrelServers(JSONCall("null"))->empty());

  EXPECT_TRUE((ServerInfo{"", ""}).Zero());
  EXPECT_FALSE((ServerInfo{"", "t"}).Zero());
  EXPECT_FALSE((ServerInfo{"tcp://a:1", ""}).Zero());
}

// The program's own OSTREL_SERVERS: trimmed, trusted, replacing incoming
// metadata; a value that does not decode fails without quoting it.
TEST(OstrelServersTest, InjectFromEnvironment) {
  // The pair "other" is a marker: it survives when the variable is unset and is gone once the
  // metadata is replaced.
  const Context incoming = metadata::NewIncomingContext(Context(), metadata::MD::Pairs({"other", "x"}));
  {
    testhelper::ScopedEnv unset("OSTREL_SERVERS", std::nullopt);
    auto ctx = InjectOstrelServersEnv(incoming);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(metadata::GetValue(*ctx, "other"), "x");
    // Trimming leaves nothing of " \n", so it counts as unset: the context comes back without
    // metadata, hence ErrEmptyMetadata below.
    testhelper::ScopedEnv blank("OSTREL_SERVERS", " \n");
    auto same = InjectOstrelServersEnv(Context());
    ASSERT_TRUE(same);
    EXPECT_TRUE(Is(ExtractOstrelServers(*same).error(), ErrEmptyMetadata));
  }
  const std::string value = base64::Encode(R"({"a":{"address":"unix:/tmp/a","token":"secret-a"}})");
  {
    testhelper::ScopedEnv env("OSTREL_SERVERS", "  " + value + "\n");
    auto ctx = InjectOstrelServersEnv(incoming);
    ASSERT_TRUE(ctx) << ctx.error().Message();
    EXPECT_EQ(metadata::GetValue(*ctx, "other"), "");
    EXPECT_EQ(metadata::GetValue(*ctx, kOstrelServersKey), value);
    // No ContextWithVerifiedToken here: the injection must set the mark itself, or this read would
    // be refused.
    auto server = ExtractOstrelServer(*ctx, "a");
    ASSERT_TRUE(server) << server.error().Message();
    EXPECT_EQ(*server, (ServerInfo{"unix:/tmp/a", "secret-a"}));
    // The value is placed in incoming metadata only, so it adds nothing to what this context sends
    // out.
    EXPECT_EQ(metadata::FromOutgoingContext(*ctx), nullptr);
  }
  struct Case {
    std::string value, prefix;
  };
  // One case for each way to fail: characters outside the base64 alphabet, an object without its
  // closing braces, and a token that is a number.
  for (const Case& c : std::vector<Case>{
           {"not base64 secret-b!", "injecting OSTREL_SERVERS: failed decoding base64: "},
           {base64::Encode(R"({"a":{"address":"unix:/tmp/a","token":"secret-b")"), "injecting OSTREL_SERVERS: failed unmarshalling json: "},
           {base64::Encode(R"({"a":{"address":"unix:/tmp/a","token":7}})"), "injecting OSTREL_SERVERS: failed unmarshalling json: "},
       }) {
    testhelper::ScopedEnv env("OSTREL_SERVERS", c.value);
    auto ctx = InjectOstrelServersEnv(Context());
    ASSERT_FALSE(ctx) << c.value;
    EXPECT_THAT(ctx.error().Message(), StartsWith(c.prefix));
    EXPECT_THAT(ctx.error().Message(), Not(HasSubstr("secret")));
  }
}

TEST(OstrelServersTest, Failures) {
  EXPECT_EQ(ExtractOstrelServers(Context()).error(), ErrEmptyMetadata);
  const Context without_key = ContextWithVerifiedToken(metadata::NewIncomingContext(Context(), metadata::MD::Pairs({"k", "v"})));
  EXPECT_EQ(ExtractOstrelServers(without_key).error().Message(), "empty ostrel-servers metadata");

  const std::string valid = base64::Encode(R"({"a":{"address":"tcp://a:1","token":"t"}})");
  // The JSON is 41 bytes, two more than a multiple of three, so its base64 ends in a single "="
  // and cutting one character removes just the padding. "-_-_" belongs to the URL alphabet, not
  // the standard one.
  for (std::string bad : {valid.substr(0, valid.size() - 1) /* padding lost */, std::string("-_-_"), std::string("%")}) {
    EXPECT_THAT(ExtractOstrelServers(Call({bad})).error().Message(), StartsWith("failed decoding base64: ")) << bad;
  }
  // The wrong type at each level (servers, server, address, token), then an unfinished object,
  // then text after a complete value.
  for (const char* json : {"[1]", R"({"a":1})", R"({"a":{"address":1}})", R"({"a":{"token":true}})", "{", "{} x"}) {
    EXPECT_THAT(ExtractOstrelServers(JSONCall(json)).error().Message(), StartsWith("failed unmarshalling json: "))
        << json;
  }
}

TEST(OstrelServersTest, OnlyVerifiedCallersNameServersToDial) {
  const std::string value = base64::Encode(R"({"a":{"address":"tcp://a:1","token":"sekrit"}})");
  const Context unverified =
      metadata::NewIncomingContext(Context(), metadata::MD::Pairs({kOstrelServersKey, value}));
  const Error refused = ExtractOstrelServers(unverified).error();
  EXPECT_EQ(structerr::GRPCCode(refused), codes::PermissionDenied);
  // The same context passes once marked, so the missing mark was the sole reason for the refusal.
  EXPECT_TRUE(ExtractOstrelServers(ContextWithVerifiedToken(unverified)));

  // Other address forms are refused; errors name the storage, never the
  // address or the token.
  for (const char* address : {"passthrough:///evil:1", "http://a", "a:1", "tcp://a:1\n"}) {
    // Marshal escapes the newline of the last address; pasted raw into a JSON string it would fail
    // as malformed JSON before the address is looked at.
    const Value servers(Value::Record{{"s", Value::Record{{"address", address}, {"token", "sekrit"}}}});
    const Error err = ExtractOstrelServers(JSONCall(json::Marshal(servers))).error();
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument) << address;
    EXPECT_EQ(err.Message(), R"(server address of storage "s" is not of a form the server dials)");
  }
  // The text stops inside the token, where a parser that quotes its input would reveal it.
  const Error truncated = ExtractOstrelServers(JSONCall(R"({"s":{"address":"tcp://a:1","token":"sekrit)")).error();
  EXPECT_THAT(truncated.Message(), Not(HasSubstr("sekrit")));
}

TEST(OstrelServersTest, DiallableAddresses) {
  for (const char* ok : {"", "tcp://a:1", "TLS://a:1", "unix:/run/s", "unix:rel", "dns:///a:1", "dns+tls://x/a:1"}) {
    // Empty must pass, since a null server has an empty address. "unix:rel" shows that no slashes
    // need follow the scheme.
    EXPECT_TRUE(IsDiallableAddress(ok)) << ok;
  }
  for (const char* bad : {"a:1", "/run/s", "tcpx://a", "ipv4:127.0.0.1:1", "xds:///a", ":1", "1tcp://a", "tcp",
                          "dns:///%zz", "tcp://a:1/\x7f"}) {
    // "tcpx" guards against matching a scheme by its prefix, "1tcp" starts with a digit, "%zz" is
    // a broken escape and \x7f a control character.
    EXPECT_FALSE(IsDiallableAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::storages

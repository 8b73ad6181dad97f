#include "internal/log/hooks.h"

#include <gtest/gtest.h>

namespace ostrel::log {
namespace {

TEST(SanitizeURLsTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@example.com/group/repo.git", "https://[FILTERED]@example.com/group/repo.git"},
      {"fetch from git@example.com:group/repo.git failed", "fetch from [FILTERED]@example.com:group/repo.git failed"},
      {"HTTP://Token@[::1]:8080/x", "HTTP://[FILTERED]@[::1]:8080/x"},
      {"https://example.com/no/credentials", "https://example.com/no/credentials"},
      {"two: http://a:b@x and ssh://c@y", "two: http://[FILTERED]@x and ssh://[FILTERED]@y"},
      // A raw "@" in the password: everything up to the last "@" before the host goes.
      {"https://user:p@ssw0rd@example.com/x", "https://[FILTERED]@example.com/x"},
      {"from u:a@b@example.com:group/repo.git and https://t@@[::1]/", "from [FILTERED]@example.com:group/repo.git and https://[FILTERED]@[::1]/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeURLs(in), want) << in;
}

TEST(URLSanitizerHookTest, CleansOnlyRegisteredMethods) {
  auto hook = NewURLSanitizerHook();
  hook->AddPossibleGrpcMethod({"CreateRepositoryFromURL", "FetchRemote", "UpdateRemoteMirror"});
  const std::string url = "https://user:pass@example.com/repo.git";
  const std::string clean = "https://[FILTERED]@example.com/repo.git";

  Record args{{}, Level::kInfo, url, {{"grpc.method", "FetchRemote"}, {"args", Value::List{"fetch", url}},
                                      {"error", Value(NewError(url))}}};
  EXPECT_FALSE(hook->Fire(args));
  EXPECT_EQ(args.fields["args"], Value(Value::List{"fetch", clean}));
  EXPECT_EQ(args.fields["error"].kind(), Value::Kind::kError);  // only one field is cleaned
  EXPECT_EQ(args.message, url);

  Record error{{}, Level::kInfo, url, {{"grpc.method", "FetchRemote"}, {"error", Value(NewError("clone " + url))}}};
  EXPECT_FALSE(hook->Fire(error));
  EXPECT_EQ(error.fields["error"], Value("clone " + clean));
  EXPECT_EQ(error.message, url);

  Record message{{}, Level::kInfo, url, {{"grpc.method", "UpdateRemoteMirror"}}};
  EXPECT_FALSE(hook->Fire(message));
  EXPECT_EQ(message.message, clean);

  Record other{{}, Level::kInfo, url, {{"grpc.method", "FindCommit"}, {"args", Value::List{url}}}};
  EXPECT_FALSE(hook->Fire(other));
  EXPECT_EQ(other.fields["args"], Value(Value::List{url}));
  EXPECT_EQ(other.message, url);
}

TEST(ErrorTruncatorHookTest, CutsLongErrorsOnly) {
  ErrorTruncatorHook hook(1024);
  const std::string long_text(1025, 'a');
  Record cut{{}, Level::kError, "m", {{"error", Value(NewError(long_text))}}};
  EXPECT_FALSE(hook.Fire(cut));
  EXPECT_EQ(cut.fields["error"], Value(std::string(1024, 'a') + "... (truncated)"));

  Record exact{{}, Level::kError, "m", {{"error", Value(NewError(std::string(1024, 'a')))}}};
  EXPECT_FALSE(hook.Fire(exact));
  EXPECT_EQ(exact.fields["error"].kind(), Value::Kind::kError);

  Record string_field{{}, Level::kError, "m", {{"error", long_text}}};
  EXPECT_FALSE(hook.Fire(string_field));
  EXPECT_EQ(string_field.fields["error"], Value(std::string(1024, 'a') + "... (truncated)"));

  Record other_type{{}, Level::kError, "m", {{"error", Value(int64_t{42})}}};
  EXPECT_FALSE(hook.Fire(other_type));
  EXPECT_EQ(other_type.fields["error"], Value(int64_t{42}));
}

// The server's hooks in their order: the error of a URL-handling method is
// cleaned first and still cut.
TEST(HookChainTest, SanitizedErrorsAreStillTruncated) {
  auto sanitizer = NewURLSanitizerHook();
  sanitizer->AddPossibleGrpcMethod({"FetchRemote"});
  Backend backend(std::make_shared<StringWriter>(), Format::kJSON, Level::kInfo);
  backend.AddHook(sanitizer);
  backend.AddHook(std::make_shared<ErrorTruncatorHook>(1024));
  auto out = std::static_pointer_cast<StringWriter>(backend.output());

  const std::string text = "fetch https://user:pass@example.com/x: " + std::string(2000, 'e');
  backend.Write(Record{{}, Level::kError, "failed", {{"grpc.method", "FetchRemote"}, {"error", Value(NewError(text))}}});
  const std::string want =
      SanitizeURLs(text).substr(0, 1024) + "... (truncated)";
  EXPECT_NE(out->str().find("\"error\":\"" + want + "\""), std::string::npos) << out->str();
  EXPECT_EQ(out->str().find("user:pass"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::log

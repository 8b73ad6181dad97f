/*
 * Checks the hooks payload from writing to reading, and the command options that place it in a Git
 * command's environment. The first group builds payloads by hand, encodes them with Env(),
 * inspects the decoded JSON text for exact keys and order, and feeds the entry back through
 * HooksPayloadFromEnv; hand-written JSON covers input that the encoder would not produce.
 * NewHooksPayload is then tested against a context that carries metadata, a cache and log fields.
 * The HookOptionsTest fixture runs options in sequence on one cmdCfg, so that later options see
 * what earlier ones configured, and reads the payload back from the resulting environment.
 */
#include "internal/git/gitcmd/hooks_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvik/correlation/correlation.h"
#include "internal/base/base64.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/mvcc/cache.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/log/logger.h"
#include "internal/testhelper/fs.h"
#include "smarthttp.pb.h"

namespace ostrel::gitcmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The JSON of an environment entry, keys in their written order.
nlohmann::ordered_json entryJSON(const std::string& entry) {
  // The checks here are EXPECT, not ASSERT, because a fatal assertion needs a function that
  // returns void. If the base64 is bad, the text falls back to "null", so the caller gets a JSON
  // null and the test carries on as failed.
  const std::string prefix = std::string(kHooksPayloadEnvName) + "=";
  EXPECT_THAT(entry, StartsWith(prefix));
  Result<std::string> text = base64::Decode(entry.substr(prefix.size()));
  EXPECT_TRUE(text.has_value());
  return nlohmann::ordered_json::parse(text.value_or("null"));
}

// Iteration follows the text's order because ordered_json keeps insertion order; plain
// nlohmann::json would sort the keys and hide a change in the writing order.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

::ostrel::Repository repository() {
  ::ostrel::Repository repo;
  // Fills in more than the storage and path: the object directory, two alternates and the project
  // fields give the round trip a scalar, a repeated field and extra strings to lose.
  repo.set_storage_name("default");
  repo.set_relative_path("@hashed/ab/cd/abcd.git");
  repo.set_git_object_directory("objects/quarantine");
  repo.add_git_alternate_object_directories("objects");
  repo.add_git_alternate_object_directories("../pool.git/objects");
  repo.set_wx_repository("project-1");
  repo.set_wx_project_path("group/project");
  return repo;
}

// Of the twelve keys a full payload writes, this one leaves out three: the flags, the cache ID and
// the client context. The empty strings for the runtime directory, socket and token are still
// written, and the absent transaction, user and log fields appear as null.
TEST(HooksPayloadTest, EmptyOptionalFieldsAreLeftOutOrNull) {
  HooksPayload payload;
  payload.RequestedHooks = ReferenceTransactionHook;
  payload.ObjectFormat = "sha1";
  payload.Repo.set_storage_name("default");
  payload.Repo.set_relative_path("repo.git");
  Result<std::string> entry = payload.Env();
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();

  const nlohmann::ordered_json doc = entryJSON(*entry);
  // ElementsAre demands exactly these keys in this order, so an extra key fails the test as much
  // as a lost or moved one.
  EXPECT_THAT(keys(doc), ElementsAre("requested_hooks", "object_format", "runtime_dir", "internal_socket",
                                     "internal_socket_token", "transaction", "user_details", "LogFields",
                                     "repository"));
  EXPECT_EQ(doc["requested_hooks"], 1);
  EXPECT_TRUE(doc["transaction"].is_null());
  EXPECT_TRUE(doc["user_details"].is_null());
  EXPECT_TRUE(doc["LogFields"].is_null());
  // The repository travels as its protocol-buffer JSON text, empty fields left out.
  const auto repo = nlohmann::json::parse(doc["repository"].get<std::string>());
  // Both sides are parsed before comparing, so spacing and key order in the protocol-buffer JSON
  // do not matter.
  EXPECT_EQ(repo, nlohmann::json::parse(R"({"storageName":"default","relativePath":"repo.git"})"));
}

// Gives every field of the payload a value other than its default, so a field that the encoder or
// decoder forgets shows up as a difference. A field added to HooksPayload needs a value here and a
// comparison at the end.
TEST(HooksPayloadTest, RoundTripKeepsEveryField) {
  HooksPayload payload;
  payload.RequestedHooks = ReceivePackHooks;
  // The two flags have opposite values for default and enabled state (false/true and true/false),
  // so mixing up the two booleans in either direction would be noticed.
  payload.FeatureFlagsWithValue = {{{"git_master", false}, true}, {{"mailmap_options", true}, false}};
  payload.Repo = repository();
  payload.ObjectFormat = "sha256";
  payload.RuntimeDir = "/run/ostrel";
  payload.InternalSocket = "/run/ostrel/sock.d/intern";
  payload.InternalSocketToken = "secret";
  payload.Transaction = txinfo::Transaction{.BackchannelID = 3, .ID = 42, .Node = "node-1", .Primary = true};
  payload.MVCCCacheID = 9;
  payload.UserDetails = UserDetails{"alice", "user-1", "ssh", "192.0.2.1"};
  // The explicit length of 7 counts the zero byte, the 0xff byte and the five characters of
  // "<ctx>"; without it the string would end at the leading zero. The 0xff byte is not valid
  // UTF-8, which is why these bytes cannot go into JSON text directly and travel as base64.
  payload.OstrelClientContext = std::string("\x00\xff<ctx>", 7);
  // Covers a string, an integer, a fraction, a boolean, a list and a nested record, so that the
  // comparison after decoding exercises nesting as well as plain values.
  payload.LogFields = std::map<std::string, Value>{
      {"correlation_id", "abc"},
      {"count", int64_t{3}},
      {"ratio", 0.5},
      {"flag", true},
      {"list", Value::List{"a", int64_t{1}}},
      {"nested", Value::Record{{"k", "v"}}},
  };

  Result<std::string> entry = payload.Env();
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  const nlohmann::ordered_json doc = entryJSON(*entry);
  EXPECT_THAT(keys(doc), ElementsAre("requested_hooks", "feature_flags_with_value", "object_format", "runtime_dir",
                                     "internal_socket", "internal_socket_token", "transaction", "mvcc_cache_id",
                                     "user_details", "ostrel_client_context", "LogFields", "repository"));
  // Comparing the dumped text fixes the key names and order inside the nested objects too, which
  // the check of the top-level keys does not reach.
  EXPECT_EQ(doc["feature_flags_with_value"][0].dump(),
            R"({"flag":{"name":"git_master","on_by_default":false},"enabled":true})");
  EXPECT_EQ(doc["transaction"].dump(), R"({"backchannel_id":3,"id":42,"node":"node-1","primary":true})");
  EXPECT_EQ(doc["user_details"].dump(),
            R"({"username":"alice","userid":"user-1","protocol":"ssh","remote_ip":"192.0.2.1"})");

  // The unrelated PATH entry comes first, so the lookup has to pass over other names to find the
  // payload.
  Result<HooksPayload> decoded = HooksPayloadFromEnv({"PATH=/bin", *entry});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->RequestedHooks, payload.RequestedHooks);
  EXPECT_EQ(decoded->FeatureFlagsWithValue, payload.FeatureFlagsWithValue);
  // Protocol-buffer messages have no operator==, so their serialized bytes are compared instead.
  EXPECT_EQ(decoded->Repo.SerializeAsString(), payload.Repo.SerializeAsString());
  EXPECT_EQ(decoded->ObjectFormat, payload.ObjectFormat);
  EXPECT_EQ(decoded->RuntimeDir, payload.RuntimeDir);
  EXPECT_EQ(decoded->InternalSocket, payload.InternalSocket);
  EXPECT_EQ(decoded->InternalSocketToken, payload.InternalSocketToken);
  EXPECT_EQ(decoded->Transaction, payload.Transaction);
  EXPECT_EQ(decoded->MVCCCacheID, payload.MVCCCacheID);
  EXPECT_EQ(decoded->UserDetails, payload.UserDetails);
  EXPECT_EQ(decoded->OstrelClientContext, payload.OstrelClientContext);
  EXPECT_EQ(decoded->LogFields, payload.LogFields);
}

// RequestedHooks stays 0 here, and decoding turns that 0 into AllHooks (31). The change happens on
// reading, not in IsHookRequested: on the payload before encoding, 0 & hook is 0 for each hook.
TEST(HooksPayloadTest, NoRequestedHooksMeansAll) {
  HooksPayload payload;
  payload.Repo.set_relative_path("repo.git");
  Result<std::string> entry = payload.Env();
  ASSERT_TRUE(entry.has_value());
  Result<HooksPayload> decoded = HooksPayloadFromEnv({*entry});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->RequestedHooks, AllHooks);
  for (Hook hook : {ReferenceTransactionHook, UpdateHook, PreReceiveHook, PostReceiveHook, PackObjectsHook}) {
    EXPECT_TRUE(decoded->IsHookRequested(hook)) << hook;
  }

  // The push mask is 1 + 2 + 4 + 8 = 15, so 15 & 16 is 0 and the pack-objects hook is not
  // requested, while each of the other four shares a bit with it.
  HooksPayload push;
  push.RequestedHooks = ReceivePackHooks;
  EXPECT_FALSE(push.IsHookRequested(PackObjectsHook));
  for (Hook hook : {ReferenceTransactionHook, UpdateHook, PreReceiveHook, PostReceiveHook}) {
    EXPECT_TRUE(push.IsHookRequested(hook)) << hook;
  }
}

TEST(HooksPayloadTest, FromEnv) {
  // Entries from this helper differ in the relative path alone, which is how the test tells which
  // one was decoded.
  auto entryOf = [](const std::string& relative_path) {
    HooksPayload payload;
    payload.Repo.set_relative_path(relative_path);
    return payload.Env().value();
  };
  const std::string name = kHooksPayloadEnvName;
  // Wraps arbitrary text in valid base64, so that a failure comes from the JSON or the repository
  // and not from the outer encoding.
  auto withJSON = [&](const std::string& json) { return name + "=" + base64::Encode(json); };

  // The first entry wins; a bare name is no entry.
  Result<HooksPayload> first = HooksPayloadFromEnv({name, entryOf("first.git"), entryOf("second.git")});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Repo.relative_path(), "first.git");

  // Unknown keys are ignored.
  Result<HooksPayload> unknown = HooksPayloadFromEnv({withJSON(R"({"new_key":[1],"repository":"{}"})")});
  // The repository is itself a string holding JSON, and "{}" is a valid message with no fields
  // set, so it is accepted.
  EXPECT_TRUE(unknown.has_value());

  // A name without "=" does not count as an entry, so this is "not found". The same name followed
  // by "=" is an entry whose value fails to decode, as the first case below shows.
  EXPECT_TRUE(Is(HooksPayloadFromEnv({"PATH=/bin", name}).error(), ErrPayloadNotFound));
  EXPECT_EQ(ErrPayloadNotFound.Message(), "no hooks payload found in environment");

  // The error is a fragment that the message must contain, not the whole message.
  struct Case {
    std::string entry;
    std::string error;
  };
  // The cases fail at successive stages: base64, JSON syntax, the type of a key, then the
  // repository text. A quoted "1" is not converted to a number, and -1e999 is refused because it
  // lies beyond the range of a double (about 1.8e308) rather than becoming infinity.
  for (const Case& c : std::vector<Case>{
           {name + "=", "invalid JSON in hooks payload at byte 1"},
           {name + "=not base64!", "illegal base64 data"},
           {withJSON(R"({"internal_socket_token":"s3cr3t",)"), "invalid JSON in hooks payload"},
           {withJSON(R"({"requested_hooks":"1","repository":"{}"})"), "requested_hooks"},
           {withJSON(R"({"LogFields":{"n":-1e999},"repository":"{}"})"), "number out of range"},
           {withJSON(R"({"transaction":[],"repository":"{}"})"), "transaction"},
           {withJSON(R"({"requested_hooks":1})"), ""},
           {withJSON(R"({"repository":""})"), ""},
           {withJSON(R"({"repository":"{\"unknownField\":1}"})"), ""},
           // Nesting is bounded, so that decoding needs bounded stack.
           {withJSON(R"({"LogFields":{"a":)" + std::string(100000, '[') + std::string(100000, ']') +
                     R"(},"repository":"{}"})"),
            "invalid JSON in hooks payload: nested too deeply"},
       }) {
    Result<HooksPayload> payload = HooksPayloadFromEnv({c.entry});
    // This must stop the test, because reading error() from a result that holds a value is not
    // allowed.
    ASSERT_FALSE(payload.has_value()) << c.entry;
    EXPECT_THAT(payload.error().Message(), HasSubstr(c.error)) << c.entry;
    // A damaged payload must stay distinguishable from an absent one, so callers can react to the
    // two differently.
    EXPECT_FALSE(Is(payload.error(), ErrPayloadNotFound));
    // A decoding failure never repeats the payload's secrets.
    EXPECT_THAT(payload.error().Message(), ::testing::Not(HasSubstr("s3cr3t")));
  }
}

// An inert cache whose methods do nothing or return a plain default. The test needs an object to
// register in the context under an ID; the payload takes the ID, not the cache's contents.
class fakeCache final : public mvcc::Cache {
 public:
  std::string BaseManifestPointer() const override { return ""; }
  Error Commit(const Context&) override { return Error(); }
  std::vector<mvcc::EnvVar> Environment() const override { return {}; }
  void Prepare(const Context&) override {}
  void PrepareWithManifest(const Context&, std::string) override {}
  bool ReadOnly() const override { return false; }
  void SetCommitConflictError(Error) override {}
  Error WaitUntilReady(const Context&) override { return Error(); }
  Error WalkManifest(const Context&, mvcc::ArtifactVisitor&) override { return Error(); }
};

// Each step derives a new context from the previous one, so the final ctx holds the metadata, the
// cache ID and both kinds of log fields together. Starting a step from a fresh Context() would
// drop what came before.
TEST(HooksPayloadTest, NewHooksPayloadTakesTheRequestsState) {
  config::Cfg cfg;
  cfg.runtime_dir = "/run/ostrel";
  cfg.auth.token = "token";
  Context ctx = metadata::NewIncomingContext(Context(), metadata::MD::Pairs({"ostrel-client-context-bin", "raw"}));
  ctx = mvcc::ContextWithRegisteredCache(ctx, std::make_shared<fakeCache>(), 12);
  // Log fields come from two sources, the logger stored in the context and the fields injected
  // next; the payload must merge them into one map.
  ctx = log::Logger().WithField("from_logger", "l").ToContext(ctx);
  ctx = log::InjectLoggingFields(ctx, {"grpc.request.repoPath", "repo.git"});

  const ::ostrel::Repository repo = repository();
  const HooksPayload payload = NewHooksPayload(
      ctx, cfg, storages::RepositoryMessage(repo), git::ObjectHashSHA256, txinfo::Transaction{.ID = 5},
      UserDetails{.Username = "bob"}, PackObjectsHook, {{featureflag::GitMaster, true}});

  EXPECT_EQ(payload.RequestedHooks, PackObjectsHook);
  EXPECT_EQ(payload.FeatureFlagsWithValue, (std::vector<FeatureFlagWithValue>{{featureflag::GitMaster, true}}));
  EXPECT_EQ(payload.Repo.SerializeAsString(), repo.SerializeAsString());
  EXPECT_EQ(payload.ObjectFormat, "sha256");
  EXPECT_EQ(payload.RuntimeDir, "/run/ostrel");
  // cfg sets no socket of its own: the path is derived from runtime_dir, here "/run/ostrel" plus
  // "/sock.d/intern".
  EXPECT_EQ(payload.InternalSocket, "/run/ostrel/sock.d/intern");
  EXPECT_EQ(payload.InternalSocketToken, "token");
  EXPECT_EQ(payload.Transaction->ID, 5u);
  EXPECT_EQ(payload.UserDetails->Username, "bob");
  EXPECT_EQ(payload.OstrelClientContext, "raw");
  EXPECT_EQ(payload.MVCCCacheID, 12u);
  EXPECT_EQ(payload.LogFields,
            (std::map<std::string, Value>{{"from_logger", "l"}, {"grpc.request.repoPath", "repo.git"}}));

  // Outside a request everything the request would give is empty.
  const HooksPayload bare = NewHooksPayload(Context(), cfg, storages::RepositoryMessage(repo), git::ObjectHashSHA1,
                                            std::nullopt, std::nullopt, ReferenceTransactionHook, {});
  // Without a request the log fields are an empty map rather than nullopt, which matters because
  // nullopt is what gets written as null.
  EXPECT_EQ(bare.MVCCCacheID, 0u);
  EXPECT_TRUE(bare.OstrelClientContext.empty());
  EXPECT_EQ(bare.LogFields, (std::map<std::string, Value>{}));
}

class HookOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this cache off, WithPackObjectsHookEnv changes nothing, so the fixture turns it on and
    // one test turns it off again.
    cfg_.pack_objects_cache.enabled = true;
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use factory_
    // without checking it.
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();
    factory_ = *factory;
    repo_.set_storage_name("default");
    repo_.set_relative_path("repo.git");
    repo_.set_wx_repository("project-1");
  }

  // Runs the options in order on one shared cmdCfg and stops at the first error, discarding what
  // was configured so far. Sharing it is what lets a second hook option notice that hooks are
  // already configured. The options see cfg_ as it is at this call, so a test may change cfg_
  // between calls.
  Result<cmdCfg> apply(const Context& ctx, std::vector<CmdOpt> opts) {
    cmdCfg c;
    for (const CmdOpt& opt : opts) {
      if (Error err = opt(ctx, cfg_, *factory_, c)) return std::unexpected(err);
    }
    return c;
  }

  // Flattens the global options into one word list in their order, so "-c" stays directly before
  // its setting, as Git expects on its command line.
  std::vector<std::string> globalWords(const cmdCfg& c) {
    std::vector<std::string> words;
    for (const GlobalOption& opt : c.globals) {
      Result<std::vector<std::string>> args = opt.GlobalArgs();
      words.insert(words.end(), args->begin(), args->end());
    }
    return words;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its factory before the
  // configuration and directory that the factory was built from.
  testhelper::TempDir dir_;
  config::Cfg cfg_;
  std::shared_ptr<ExecCommandFactory> factory_;
  ::ostrel::Repository repo_;
};

TEST_F(HookOptionsTest, RefTxHookEnvironmentAndHooksPath) {
  const Context ctx = correlation::ContextWithCorrelation(Context(), "corr-1");
  const storages::RepositoryMessage repo(repo_);
  Result<cmdCfg> c = apply(ctx, {WithRefTxHook(&repo, git::ObjectHashSHA1)});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE(c->hooksConfigured);
  // Stops here on a wrong size, because the next lines index the entries by position.
  ASSERT_EQ(c->env.size(), 3u);
  EXPECT_THAT(c->env[0], StartsWith(std::string(kHooksPayloadEnvName) + "="));
  EXPECT_EQ(c->env[1], "GOTRACEBACK=none");
  EXPECT_EQ(c->env[2], "CORRELATION_ID=corr-1");
  // The core.hooksPath setting makes Git look for hooks in the server's directory instead of the
  // repository's own.
  EXPECT_THAT(globalWords(*c), ElementsAre("-c", "core.hooksPath=" + factory_->HooksPath(ctx)));

  Result<HooksPayload> payload = HooksPayloadFromEnv(c->env);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->RequestedHooks, ReferenceTransactionHook);
  EXPECT_FALSE(payload->UserDetails.has_value());
  // Only where the repository's objects are goes into the payload.
  EXPECT_EQ(payload->Repo.relative_path(), "repo.git");
  // The fixture sets this field to "project-1", so an empty value shows that the option drops it
  // from the payload rather than that it was never there.
  EXPECT_EQ(payload->Repo.wx_repository(), "");
}

// The two options find the user in different places. A push takes the name and ID from the request
// (alice, user-1) even though the metadata names carol, and takes just the remote IP from the
// metadata. The pack-objects hook has no such request and takes all three from the metadata. The
// protocol is an argument in both.
TEST_F(HookOptionsTest, ReceivePackAndPackObjectsUserDetails) {
  const Context ctx = metadata::NewIncomingContext(
      Context(), metadata::MD::Pairs({"remote_ip", "192.0.2.7", "user_id", "user-9", "username", "carol"}));
  ::ostrel::PostReceivePackRequest req;
  *req.mutable_repository() = repo_;
  req.set_wx_id("user-1");
  req.set_wx_username("alice");

  Result<cmdCfg> push = apply(ctx, {WithReceivePackHooks(req, "http", git::ObjectHashSHA1)});
  ASSERT_TRUE(push.has_value()) << push.error().Message();
  Result<HooksPayload> payload = HooksPayloadFromEnv(push->env);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->RequestedHooks, ReceivePackHooks);
  EXPECT_EQ(payload->UserDetails, (UserDetails{"alice", "user-1", "http", "192.0.2.7"}));
  // Unlike the reference-transaction option, a push passes the full repository on, project field
  // included.
  EXPECT_EQ(payload->Repo.wx_repository(), "project-1");

  Result<cmdCfg> fetch = apply(ctx, {WithPackObjectsHookEnv(&repo_, "ssh", git::ObjectHashSHA1)});
  ASSERT_TRUE(fetch.has_value()) << fetch.error().Message();
  payload = HooksPayloadFromEnv(fetch->env);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->RequestedHooks, PackObjectsHook);
  EXPECT_EQ(payload->UserDetails, (UserDetails{"carol", "user-9", "ssh", "192.0.2.7"}));
  // The pack-objects hook needs a second setting, uploadpack.packObjectsHook, because Git runs it
  // by command and does not look it up in the hooks directory.
  EXPECT_THAT(globalWords(*fetch), ElementsAre("-c", "core.hooksPath=" + factory_->HooksPath(ctx), "-c",
                                               "uploadpack.packObjectsHook=" + cfg_.BinaryPath("ostrel-hooks")));

  // Git runs the hook through the shell: a blank in the path stays in it.
  cfg_.runtime_dir = "/run/ostrel dir";
  fetch = apply(ctx, {WithPackObjectsHookEnv(&repo_, "ssh", git::ObjectHashSHA1)});
  ASSERT_TRUE(fetch.has_value()) << fetch.error().Message();
  EXPECT_THAT(globalWords(*fetch), ::testing::Contains("uploadpack.packObjectsHook='/run/ostrel dir/ostrel-hooks'"));
}

// A command can have its hooks configured once. A second hook option fails whatever the first one
// was, and the message's prefix tells which option refused.
TEST_F(HookOptionsTest, Refusals) {
  const storages::RepositoryMessage repo(repo_);

  // Disabling hooks counts as configuring them too, so a later option cannot turn them back on.
  Result<cmdCfg> twice = apply(Context(), {WithDisabledHooks(), WithRefTxHook(&repo, git::ObjectHashSHA1)});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "ref hook env var: hooks already configured");

  Result<cmdCfg> no_repo = apply(Context(), {WithRefTxHook(nullptr, git::ObjectHashSHA1)});
  ASSERT_FALSE(no_repo.has_value());
  EXPECT_TRUE(Is(no_repo.error(), ErrInvalidArg));
  EXPECT_THAT(no_repo.error().Message(), StartsWith("missing repo: "));

  no_repo = apply(Context(), {WithPackObjectsHookEnv(nullptr, "http", git::ObjectHashSHA1)});
  ASSERT_FALSE(no_repo.has_value());
  EXPECT_TRUE(Is(no_repo.error(), ErrInvalidArg));

  Result<cmdCfg> after_push = apply(Context(), {withReceivePackHooks(repo_, "", "", "ssh", git::ObjectHashSHA1),
                                                WithPackObjectsHookEnv(&repo_, "ssh", git::ObjectHashSHA1)});
  ASSERT_FALSE(after_push.has_value());
  EXPECT_EQ(after_push.error().Message(), "pack-objects hook configuration: hooks already configured");

  // A request whose transaction metadata is broken gets no hooks.
  const Context bad_tx = metadata::NewIncomingContext(
      Context(), metadata::MD::Pairs({txinfo::kTransactionKey, "not base64!"}));
  Result<cmdCfg> broken = apply(bad_tx, {WithRefTxHook(&repo, git::ObjectHashSHA1)});
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), StartsWith("ref hook env var: from serialized: "));
}

// With the cache off the option succeeds without touching the cmdCfg. Leaving hooksConfigured
// false is essential: if it were set, the reference-transaction option that follows would be
// refused, as in the Refusals test.
TEST_F(HookOptionsTest, PackObjectsHookWithoutCacheChangesNothing) {
  cfg_.pack_objects_cache.enabled = false;
  Result<cmdCfg> c = apply(Context(), {WithPackObjectsHookEnv(&repo_, "http", git::ObjectHashSHA1)});
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->hooksConfigured);
  EXPECT_TRUE(c->env.empty());
  EXPECT_TRUE(c->globals.empty());

  // So another hook option may follow.
  const storages::RepositoryMessage repo(repo_);
  c = apply(Context(), {WithPackObjectsHookEnv(&repo_, "http", git::ObjectHashSHA1),
                        WithRefTxHook(&repo, git::ObjectHashSHA1)});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE(c->hooksConfigured);
}

}  // namespace
}  // namespace ostrel::gitcmd

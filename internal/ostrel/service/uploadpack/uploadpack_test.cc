/*
 * Checks the option building and the negotiation parsing without running a fetch. The GitOptions
 * tests build a real bare repository and apply the returned options to an empty command
 * configuration, whose environment and global options they then inspect. The collector test plays
 * Git's part by reading the tee to its end, and compares the bytes read and the parse result for a
 * well-formed request and for garbage.
 */
#include "internal/ostrel/service/uploadpack/uploadpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::uploadpack {
namespace {

using ::testing::ElementsAre;

// Frames data as a Git pkt-line: four hex digits giving the length, the digits themselves
// included, then the data. "done\n" is 5 bytes, so it becomes "0009done\n", and a want line with a
// 40-digit ID is 46 bytes and starts with "0032". The buffer fits four digits and the terminator,
// which holds for data of up to 65531 bytes.
std::string pkt(const std::string& data) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", data.size() + 4);
  return len + data;
}

// Holds a storage named "default" with one empty bare repository, and the command factory and
// object cache that a Repo needs. message_ is the request's view of that repository and repo_ the
// server's, both for the same relative path.
class GitOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string storage = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage}};
    // The pack-objects hook runs only with the cache on.
    cfg_.pack_objects_cache.enabled = true;
    // Made after the storage and the cache setting are in cfg_, so that the factory sees both.
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    factory_ = *cmdFactory;
    cache_ = catfile::NewCache(cfg_);
    ASSERT_FALSE(testhelper::InitBareRepo(storage + "/repo.git"));
    message_.set_storage_name("default");
    message_.set_relative_path("repo.git");
    message_.set_wx_repository("project-1");
    repo_ = localrepo::NewFactory(log::Logger(), config::NewLocator(cfg_), factory_, cache_).Build(message_);
  }
  // The cache is stopped here, while the factory and the configuration still exist.
  void TearDown() override { cache_->Stop(); }

  // An option is a function that edits a command's configuration. Running them in order on an
  // empty one shows what Git would be given, without starting it, and an option that fails is
  // reported as a test failure.
  gitcmd::cmdCfg apply(const std::vector<gitcmd::CmdOpt>& opts) {
    gitcmd::cmdCfg c;
    for (const gitcmd::CmdOpt& opt : opts) EXPECT_FALSE(opt(Context(), cfg_, *factory_, c));
    return c;
  }

  testhelper::TempDir dir_;
  config::Cfg cfg_;
  std::shared_ptr<gitcmd::ExecCommandFactory> factory_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  ::ostrel::Repository message_;
  std::shared_ptr<localrepo::Repo> repo_;
};

// Both transports give Git the same options, with the transport's name in
// the hook's payload, and the one processor cap the hook reads.
TEST_F(GitOptionsTest, BothTransportsAlike) {
  // Covers four combinations, each transport with no cap and with a cap of 4. The expectations do
  // not depend on the transport, which is how the test shows that both are treated alike.
  for (const char* transport : {"http", "ssh"}) {
    for (uint64_t maxProc : {0, 4}) {
      SCOPED_TRACE(std::string(transport) + " " + std::to_string(maxProc));
      Result<std::vector<gitcmd::CmdOpt>> opts = GitOptions(Context(), log::Logger(), repo_, nullptr, maxProc,
                                                            {.repository = message_,
                                                             .gitProtocol = "version=2",
                                                             .config = {{"pack.threads", "1"}},
                                                             .transport = transport,
                                                             .advertiseBundleURIs = true});
      ASSERT_TRUE(opts.has_value()) << opts.error().Message();
      const gitcmd::cmdCfg c = apply(*opts);

      EXPECT_THAT(c.env, ::testing::Contains("GIT_PROTOCOL=version=2"));
      std::vector<std::string> caps;
      // Every entry with this name is collected, not just the first, so the checks below catch a
      // variable that is set twice as well as one set when the cap is 0.
      std::copy_if(c.env.begin(), c.env.end(), std::back_inserter(caps),
                   [](const std::string& e) { return e.starts_with("OSTREL_PACKOBJECTS_HOOK_MAX_PROC="); });
      if (maxProc == 0) {
        EXPECT_THAT(caps, ::testing::IsEmpty());
      } else {
        EXPECT_THAT(caps, ElementsAre("OSTREL_PACKOBJECTS_HOOK_MAX_PROC=4"));
      }
      // The payload is decoded from the environment as a hook would receive it. Equality means
      // that the pack-objects hook is requested and no other.
      Result<gitcmd::HooksPayload> payload = gitcmd::HooksPayloadFromEnv(c.env);
      ASSERT_TRUE(payload.has_value()) << payload.error().Message();
      EXPECT_EQ(payload->RequestedHooks, gitcmd::PackObjectsHook);

      // The request's entries, then bundle URIs off (no bundles here), then
      // the advertisement asked for, which wins.
      std::vector<std::string> keys;
      // A configuration entry appears as two words, the flag and "key=value". Keeping the pairs
      // whose second word contains "pack" drops unrelated settings but preserves the order, which
      // is what decides between the two advertiseBundleURIs values.
      for (const gitcmd::GlobalOption& g : c.globals) {
        Result<std::vector<std::string>> words = g.GlobalArgs();
        ASSERT_TRUE(words.has_value());
        if (words->size() == 2 && (*words)[1].find("pack") != std::string::npos) keys.push_back((*words)[1]);
      }
      EXPECT_THAT(keys, ElementsAre("pack.threads=1", "uploadpack.advertiseBundleURIs=false",
                                    "uploadpack.advertiseBundleURIs=true", ::testing::StartsWith("uploadpack.packObjectsHook=")));
    }
  }
}

TEST_F(GitOptionsTest, ARepositoryWithoutObjectsFails) {
  ::ostrel::Repository missing = message_;
  // Nothing was created at this path. Building the Repo does not fail, so the error first shows
  // when GitOptions asks for the object hash.
  missing.set_relative_path("missing.git");
  std::shared_ptr<localrepo::Repo> repo =
      localrepo::NewFactory(log::Logger(), config::NewLocator(cfg_), factory_, cache_).Build(missing);
  Result<std::vector<gitcmd::CmdOpt>> opts =
      GitOptions(Context(), log::Logger(), repo, nullptr, 0, {.repository = missing, .transport = "ssh"});
  ASSERT_FALSE(opts.has_value());
  EXPECT_THAT(opts.error().Message(), ::testing::StartsWith("detecting object hash: "));
}

// The collector hands Git everything it reads, whether the request parses
// or the parser gives up early, and tells which it was.
TEST(NegotiationCollectorTest, GitReadsAllWhateverTheParse) {
  // The registry owns both metrics, and the collectors hold references to them, so it has to live
  // until the last collector is gone.
  auto registry = std::make_shared<::prometheus::Registry>();
  CounterFamily& features = ::prometheus::BuildCounter().Name("features_total").Register(*registry);
  ::prometheus::Histogram& deepen =
      ::prometheus::BuildHistogram().Name("deepen").Register(*registry).Add({}, ::prometheus::Histogram::BucketBoundaries{1});
  // It only needs the shape of an object ID: the request is parsed, not served, so no such object
  // has to exist.
  const std::string want(40, 'a');
  const struct {
    std::string request;
    bool parsed;
    int wants;
  } cases[] = {
      {pkt("command=fetch\n") + "0001" + pkt("want " + want + "\n") + pkt("done\n") + "0000", true, 1},
      // Garbage first, then far more than the pipe holds.
      {"zzzz" + std::string(256 * 1024, 'x'), false, 0},
  };
  // The garbage case is 262148 bytes long and its first four characters are not a hex length, so
  // the parser gives up at once. The remaining reads get through only because the parser closes
  // its end of the pipe; otherwise the tee would block on a write that nobody takes.
  for (const auto& c : cases) {
    StringReader input(c.request);
    NegotiationCollector collector(Context(), input, log::Logger(), features, deepen);
    std::string read;
    std::array<char, 4096> buf;
    for (;;) {
      // End of input is the only acceptable error. A parser that has stopped must not surface here
      // as a failed read, since Git would then lose its input.
      Result<size_t> n = collector.reader().Read(buf);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
        break;
      }
      read.append(buf.data(), *n);
    }
    EXPECT_EQ(read, c.request);
    // Has to come before Parsed, because the parse may still be running when the last byte has
    // been read.
    const stats::PackfileNegotiation& n = collector.Take();
    EXPECT_EQ(collector.Parsed(), c.parsed);
    EXPECT_EQ(n.Wants, c.wants);
  }
}

}  // namespace
}  // namespace ostrel::uploadpack

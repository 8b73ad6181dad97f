// The pack-objects hook: its parsers and keys on their own, and the handler
// on a real internal server, with an RPC client that stands in for the hook
// executable: it listens on a socket named "sidechannel", names it in the
// call's metadata, feeds pack-objects' standard input over the accepted
// connection and reads the side-band packets back.
#include "internal/ostrel/service/hook/pack_objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <thread>

#include "hook.ostrel.h"
#include "internal/base/filepath.h"
#include "internal/base/net.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/status/status.h"
#include "internal/limiter/limiter.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/hook/serving_test.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/streamcache/streamcache.h"
#include "internal/testhelper/metrics.h"

namespace ostrel::service::hook {
namespace {

using hookservicetest::Serving;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A table-driven check: an empty err means the parse must succeed and match want, while otherwise
// the error message is what counts and want stays unread.
TEST(ParsePackObjectsArgsTest, Cases) {
  struct Case {
    std::vector<std::string> args;
    packObjectsArgs want;
    std::string err;
  };
  // Repeated options are kept, but "--stdout" is taken out however often it occurs, so the third
  // row yields just two "--revs". A shallow-file pair with a value is not skipped, which leaves
  // "--shallow-file" where "pack-objects" must stand. The last row lacks "--stdout" as well, yet
  // reports the non-flag argument, because the parser returns from its loop before it looks at
  // that.
  const std::vector<Case> cases = {
      {{"pack-objects", "--revs", "--stdout", "--thin"}, {false, {"--revs", "--thin"}}, ""},
      {{"pack-objects", "--stdout"}, {false, {}}, ""},
      {{"pack-objects", "--stdout", "--stdout", "--revs", "--revs"}, {false, {"--revs", "--revs"}}, ""},
      {{"--shallow-file", "", "pack-objects", "--stdout", "--thin"}, {true, {"--thin"}}, ""},
      {{"--shallow-file", "/tmp/shallow", "pack-objects", "--stdout"}, {}, "missing pack-objects"},
      {{"--shallow-file", ""}, {}, "missing pack-objects"},
      {{}, {}, "missing pack-objects"},
      {{"git", "pack-objects", "--stdout"}, {}, "missing pack-objects"},
      {{"pack-objects"}, {}, "missing --stdout"},
      {{"pack-objects", "--revs"}, {}, "missing --stdout"},
      {{"pack-objects", "--stdout", "HEAD"}, {}, "non-flag argument"},
      {{"pack-objects", "--stdout", ""}, {}, "non-flag argument"},
      {{"pack-objects", "HEAD"}, {}, "non-flag argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = parsePackObjectsArgs(c.args);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, since the next line dereferences the result, which must hold a
      // value by then.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(PackObjectsLimiterKeyTest, Cases) {
  // The whole text is tried as an address before a port is cut off, so "::1:22" is an IPv6 address
  // ending in group 22 and not "::1" with port 22. In "2001:db8:0:0:1:0:0:1" both zero runs have
  // length two and the first is shortened; a single zero group, as in "2001:db8:0:1:1:1:1:1",
  // stays "0". IPv4-mapped addresses become plain IPv4, so a client has one key in either form.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"10.1.2.3:52000", "10.1.2.3"},
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"[::ffff:10.1.2.3]:22", "10.1.2.3"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"[2001:db8:0:0:1:0:0:1]:443", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"127.0.0.1", std::nullopt},
      {"127.8.9.10:80", std::nullopt},
      {"[::1]:22", std::nullopt},
      {"::1", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt},
      {"", std::nullopt},
      {"example.com:22", std::nullopt},
      {"10.1.2.3:", "10.1.2.3"},
      {"010.1.2.3", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[10.1.2.3]:22", "10.1.2.3"},
      {"::1:22", "::1:22"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(packObjectsLimiterKey(in), want);
  }
}

// The total line counts only once its newline has arrived: "Total 3 (delta 0)" at the very end,
// without one, gives an empty result. The newline itself is not returned.
TEST(TotalMessageTest, Cases) {
  EXPECT_EQ(totalMessage("Enumerating objects: 3, done.\nTotal 3 (delta 0), reused 0 (delta 0), pack-reused 0\n"),
            "Total 3 (delta 0), reused 0 (delta 0), pack-reused 0");
  EXPECT_EQ(totalMessage("progress\nTotal 3 (delta 0)"), "");
  EXPECT_EQ(totalMessage("no such line\n"), "");
  EXPECT_EQ(totalMessage(""), "");
}

// The cache key of request over input.
std::string Key(const PackObjectsHookWithSidechannelRequest& request, const std::string& input) {
  // Computing the key reads the input to its end, so each call needs a reader of its own.
  StringReader r(input);
  auto keyed = computeCacheKey(Context(), request, r);
  EXPECT_TRUE(keyed) << keyed.error().Message();
  // A failure has already been recorded by the EXPECT above; the empty string merely lets the
  // caller go on without dereferencing an error.
  return keyed ? keyed->first : "";
}

// Starts from one request and alters one thing at a time: changes that cannot affect the pack must
// keep the key, and changes to arguments, protocol, repository or input must alter it. A field
// wrongly left out of the key would let one request be answered with another's pack.
TEST(ComputeCacheKeyTest, OnlyRepositoryArgsProtocolAndInputCount) {
  PackObjectsHookWithSidechannelRequest base;
  base.mutable_repository()->set_storage_name("default");
  base.mutable_repository()->set_relative_path("repo.git");
  base.add_args("pack-objects");
  base.add_args("--stdout");
  base.set_git_protocol("version=2");
  base.set_remote_ip("10.1.2.3");
  base.set_wx_id("user-1");
  base.set_wx_username("jane");
  base.add_environment_variables("A=1");
  const std::string input = "0123456789abcdef0123456789abcdef01234567\n--not\n\n";
  const std::string key = Key(base, input);
  // The key is 64 lower-case hexadecimal digits.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;

  auto other = base;
  other.set_remote_ip("192.0.2.9:1234");
  other.set_wx_id("user-2");
  other.set_wx_username("joe");
  other.clear_environment_variables();
  EXPECT_EQ(Key(other, input), key) << "address, user and environment are no part of the key";

  std::string changed = input;
  // Turns the digit '3' at index 3 into '4'. The length stays the same, so this shows that the
  // content of the input enters the key and not just its size.
  changed[3] = '4';
  EXPECT_NE(Key(base, changed), key);
  EXPECT_NE(Key(base, input + "x"), key);
  // Copying base afresh before each change keeps the previous one from also being in effect, which
  // would hide a field that has no influence.
  other = base;
  other.add_args("--thin");
  EXPECT_NE(Key(other, input), key);
  other = base;
  other.set_git_protocol("");
  EXPECT_NE(Key(other, input), key);
  other = base;
  other.mutable_repository()->set_relative_path("other.git");
  EXPECT_NE(Key(other, input), key);
}

// At 300 KiB the input is far larger than the 8 KiB buffer used to read it back, which takes at
// least 38 reads. This checks that nothing is lost or reordered at buffer boundaries and that the
// returned file is positioned at its start.
TEST(ComputeCacheKeyTest, BuffersTheWholeInputInAnUnlinkedFile) {
  const std::string input(300 * 1024, 'x');
  StringReader r(input);
  auto keyed = computeCacheKey(Context(), PackObjectsHookWithSidechannelRequest(), r);
  ASSERT_TRUE(keyed) << keyed.error().Message();
  std::string back;
  std::array<char, 8192> buf;
  for (;;) {
    auto n = keyed->second->Read(buf);
    // The end of the file arrives as the error ErrEOF and not as a read of zero bytes, so any
    // other error fails the check below.
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
      break;
    }
    back.append(buf.data(), *n);
  }
  EXPECT_EQ(back, input);
  // An Error converts to true when there is one, so EXPECT_FALSE means the close succeeded.
  // Closing a second time must report ErrClosed.
  EXPECT_FALSE(keyed->second->Close());
  EXPECT_TRUE(Is(keyed->second->Close(), ErrClosed));
}

// One side-band stream, demultiplexed.
struct Sideband {
  // Band 1 carries the pack itself, band 2 Git's progress and error text.
  std::string band1, band2;
  bool malformed = false;
};

// Each packet starts with its length as four hexadecimal digits, which count themselves and the
// band byte. For "0009", the byte 1 and "PACK", len is 9, so the payload is the 9 - 5 = 4 bytes
// from offset 5, and 9 bytes are dropped before the next round.
Sideband Demux(std::string_view data) {
  Sideband out;
  while (!data.empty()) {
    // Five bytes, the length and the band, are the least a packet can have; a shorter rest means
    // the stream was cut off.
    if (data.size() < 5) {
      out.malformed = true;
      break;
    }
    const size_t len = std::stoul(std::string(data.substr(0, 4)), nullptr, 16);
    // A flush packet "0000" is treated as malformed too, as its length is below 5. Parsing stops
    // here, because without a usable length the start of the next packet is unknown.
    if (len < 5 || len > data.size() || len > 65520) {
      out.malformed = true;
      break;
    }
    const char band = data[4];
    std::string_view payload = data.substr(5, len - 5);
    if (band == 1) {
      out.band1.append(payload);
    } else if (band == 2) {
      out.band2.append(payload);
    } else {
      // An unknown band is noted, but the length was good, so the packets after it can still be
      // read.
      out.malformed = true;
    }
    data.remove_prefix(len);
  }
  return out;
}

// What the stand-in for the hook executable saw.
struct Exchange {
  // Stays OK with an empty message unless the call fails; Call fills both from the status of the
  // error.
  codes::Code code = codes::OK;
  std::string message;
  std::string output;  // everything read from the side channel
};

class PackObjectsHookTest : public ::ostrel::hook::hooktest::HookTest {
 protected:
  void SetUp() override {
    // The base fixture goes first: cfg_, dir_, cmdFactory_ and the other inherited members are
    // used from here on.
    HookTest::SetUp();
    // With an initial limit of 1, a single running fetch uses up its key's slot.
    // LimitedPerClientAddress depends on this, and on the test sharing this limiter with the
    // server.
    limiter_ = limiter::NewConcurrencyLimiter(limiter::NewAdaptiveLimit("pack-objects", {.Initial = 1}), 0,
                                              kMillisecond, nullptr);
    Dependencies deps;
    deps.Cfg = cfg_;
    deps.OstrelHookManager = Manager();
    deps.StorageLocator = locator_;
    deps.WendexClient = wendex_;
    deps.GitCmdFactory = cmdFactory_;
    deps.PackObjectsLimiter = limiter_;
    // A virtual call, which reaches the override of a derived fixture because SetUp runs after
    // construction; in the constructor it would pick the version of this class.
    deps.PackObjectsCache = PackObjectsCache();
    factory_ = server::NewOstrelServerFactory(cfg_, log::Logger(), std::make_shared<backchannel::Registry>(), nullptr,
                                              {}, {}, nullptr, nullptr);
    auto internal = factory_->CreateInternal();
    ASSERT_TRUE(internal);
    // The services are registered before Serving is given the server, and the client dials the
    // same "intern" socket afterwards.
    setup::RegisterAll(**internal, deps);
    internal_ = std::make_unique<Serving>(*internal, dir_.Join("intern"));
    auto conn = rpc::ClientConn::Dial("unix:" + dir_.Join("intern"));
    ASSERT_TRUE(conn) << conn.error().Message();
    client_ = std::make_unique<HookServiceClient>(*conn);
  }

  void TearDown() override {
    // The server stops before the base fixture is torn down, as its handlers were given objects
    // that belong to that fixture.
    factory_->Stop();
    HookTest::TearDown();
  }

  // The cache the server is given; none runs every request directly.
  virtual std::shared_ptr<streamcache::Cache> PackObjectsCache() { return nullptr; }

  // Calls the hook with the side channel at socketPath (listened on by the
  // caller through listener, or by nobody) and runs peer on the accepted
  // connection.
  Exchange Call(const PackObjectsHookWithSidechannelRequest& request, const std::string& socketPath,
                net::Listener* listener, const std::function<void(int fd, Exchange& ex)>& peer, bool master = false) {
    // The socket path travels in the call's metadata and not in the request message, next to the
    // feature flag that selects the Git build.
    Context ctx = metadata::AppendToOutgoingContext(
        ctx_, {kSidechannelSocketKey, socketPath, featureflag::GitMaster.MetadataKey(), master ? "true" : "false"});
    // The handler connects back to the side channel while the RPC is still running, so the call
    // needs its own thread: made on this one, it would wait for an Accept that is never reached.
    // The lambda refers to ctx and request, which stay alive until call.get() below.
    auto call = std::async(std::launch::async,
                           [&] { return client_->PackObjectsHookWithSidechannel(ctx, request); });
    Exchange ex;
    if (listener != nullptr) {
      // Accept blocks until the server dials. A test that expects a refusal before that point must
      // pass a null listener.
      auto conn = listener->Accept();
      EXPECT_TRUE(conn) << conn.error().Message();
      if (conn) {
        // The connection belongs to conn and is closed at the end of this block, before the result
        // of the call is awaited. A peer that returns early therefore hangs up on a server that is
        // still writing.
        peer(conn->get(), ex);
      }
    }
    auto resp = call.get();
    if (!resp) {
      const status::Status st = status::Convert(resp.error());
      ex.code = st.code();
      ex.message = st.message();
    }
    return ex;
  }

  // A stand-in that sends input, ends its sending direction and reads all.
  static std::function<void(int, Exchange&)> FeedAndRead(std::string input) {
    return [input = std::move(input)](int fd, Exchange& ex) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole test program.
      ASSERT_EQ(::send(fd, input.data(), input.size(), MSG_NOSIGNAL), static_cast<ssize_t>(input.size()));
      // Ends just the sending direction. The server sees the end of pack-objects' input, which it
      // needs before it can go on, while the output can still be read from the same socket.
      ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
      std::array<char, 65536> buf;
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // Both the end of the stream (0) and an error (-1) stop the loop, so a broken connection
        // shows up only through the caller's checks on status and output.
        if (n <= 0) break;
        ex.output.append(buf.data(), static_cast<size_t>(n));
      }
    };
  }

  // A listener on a fresh "sidechannel" socket; its path in *path.
  std::unique_ptr<net::Listener> Listen(std::string* path) {
    *path = filepath::Join(dir_.Mkdir("chan-" + std::to_string(++channels_)), kSidechannelSocketName);
    // The handler insists on the file name "sidechannel", so it is the directory that differs
    // between listeners: chan-1, chan-2 and so on.
    auto l = net::Listen("unix", *path);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }

  // Without a remoteIP the request has no limiter key, so tests that don't deal with limits are
  // not held back by the single slot.
  PackObjectsHookWithSidechannelRequest Request(std::vector<std::string> args,
                                                const std::string& remoteIP = "") const {
    PackObjectsHookWithSidechannelRequest request;
    *request.mutable_repository() = repo_;
    for (auto& a : args) request.add_args(a);
    request.set_remote_ip(remoteIP);
    return request;
  }

  // Git of the packed build.
  static std::string Git(bool master) {
    // Pass the same boolean to Call, so that the server uses the build that recorded the request.
    return filepath::Join(testhelper::GitBuildDir(master ? "master" : "prev"), "bin/git");
  }

  // Runs a shell script; fails the test when it fails.
  static std::string Sh(const std::string& script) {
    // EXPECT lets the test carry on after a failed script, with an empty string as the output.
    auto out = testhelper::Run({"/bin/sh", "-c", script});
    EXPECT_TRUE(out) << script << ": " << out.error().Message();
    return out.value_or("");
  }

  static std::string Quote(const std::string& s) {
    // Nothing is special to the shell inside single quotes but the quote itself, which is written
    // by closing the string, adding an escaped quote and reopening it: it's becomes 'it'\''s'. The
    // result can be quoted again, which RecordCloneRequest does for commands nested in commands.
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  // Creates a small repository with two commits on main; its HEAD.
  std::string CreateRepository(const std::string& git, const std::string& format) {
    // The object format is fixed when a repository is created, so the existing one is removed and
    // made anew.
    Sh("rm -rf " + Quote(repoPath_) + " && " + Quote(git) + " init -q --bare --object-format=" + format + " " +
       Quote(repoPath_));
    // The result holds six objects: two commits, two trees and two blobs. The second commit
    // changes README and keeps the first blob under the name "other".
    EXPECT_FALSE(testhelper::FastImport(repoPath_,
                                        "blob\nmark :1\ndata 12\nhello world\n"
                                        "commit refs/heads/main\nmark :2\ncommitter A <a@example.com> 0 +0000\n"
                                        "data 6\nfirst\nM 100644 :1 README\n\n"
                                        "blob\nmark :3\ndata 6\nsecond\n"
                                        "commit refs/heads/main\nmark :4\ncommitter A <a@example.com> 1 +0000\n"
                                        "data 7\nsecond\nfrom :2\nM 100644 :3 README\nM 100644 :1 other\n\n"));
    // The default branch of "git init" depends on configuration; pointing HEAD at main makes the
    // rev-parse below independent of it.
    Sh(Quote(git) + " --git-dir=" + Quote(repoPath_) + " symbolic-ref HEAD refs/heads/main");
    return Sh(Quote(git) + " --git-dir=" + Quote(repoPath_) + " rev-parse HEAD");
  }

  // Clones the repository with Git's upload-pack, whose pack-objects hook
  // records the arguments (after "git") and standard input it was given:
  // the request a hook executable would send for that clone. Progress is
  // asked for, as a client would.
  std::pair<std::vector<std::string>, std::string> RecordCloneRequest(const std::string& git,
                                                                      const std::string& cloneFlags) {
    const std::string rec = dir_.Mkdir("recorded-" + std::to_string(++recordings_));
    // Git calls the hook with "git" as the first argument, which shift drops. The script saves the
    // other arguments one per line and then the input, and finally runs the real command on the
    // saved input so that the clone itself completes.
    const std::string hookScript = dir_.Write(
        "record-hook-" + std::to_string(recordings_),
        "#!/bin/sh\nshift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + Quote(rec + "/args") +
            "\ncat > " + Quote(rec + "/stdin") + "\nexec " + Quote(git) + " \"$@\" < " + Quote(rec + "/stdin") + "\n",
        0755);
    const std::string clone = dir_.Join("clone-" + std::to_string(recordings_) + ".git");
    Sh(Quote(git) + " clone -q --bare --no-local " + cloneFlags + " --upload-pack=" +
       Quote(Quote(git) + " -c uploadpack.packObjectsHook=" + Quote(hookScript) + " upload-pack") + " " +
       Quote("file://" + repoPath_) + " " + Quote(clone));
    std::vector<std::string> args;
    const std::string text = Sh("cat " + Quote(rec + "/args"));
    size_t start = 0;
    // Relies on the script ending every argument with a newline. Empty arguments survive:
    // "--shallow-file", an empty line and "pack-objects" give three entries, the second of them
    // empty.
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      args.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    // The quiet clone does not ask for progress, and without it pack-objects prints no "Total"
    // line for the tests to find in band 2.
    if (std::find(args.begin(), args.end(), "--progress") == args.end()) args.push_back("--progress");
    return {args, Sh("cat " + Quote(rec + "/stdin"))};
  }

  // Checks that pack holds every object of the repository, which Git
  // accepts after a strict check.
  void ExpectCompleteClone(const std::string& git, const std::string& format, const std::string& head,
                           const std::string& pack) {
    // Shares its counter with RecordCloneRequest, so the two never produce the same number within
    // a test.
    const std::string target = dir_.Join("target-" + std::to_string(++recordings_) + ".git");
    Sh(Quote(git) + " init -q --bare --object-format=" + format + " " + Quote(target));
    const std::string packFile = dir_.Write("received-" + std::to_string(recordings_) + ".pack", pack);
    Sh("cd " + Quote(target) + " && " + Quote(git) + " index-pack --stdin --fix-thin < " + Quote(packFile) +
       " >/dev/null");
    // The ref makes the received objects reachable; "rev-list --all" in the comparison below would
    // otherwise list nothing in the target.
    Sh(Quote(git) + " --git-dir=" + Quote(target) + " update-ref refs/heads/main " + head);
    Sh(Quote(git) + " --git-dir=" + Quote(target) + " fsck --strict --no-dangling");
    // Compares the number of reachable objects, six on both sides for the repository made by
    // CreateRepository.
    EXPECT_EQ(Sh(Quote(git) + " --git-dir=" + Quote(target) + " rev-list --objects --all | wc -l"),
              Sh(Quote(git) + " --git-dir=" + Quote(repoPath_) + " rev-list --objects --all | wc -l"));
  }

  // Also held by the server, so a test can occupy a slot that the handler then finds taken.
  std::shared_ptr<limiter::ConcurrencyLimiter> limiter_;
  std::shared_ptr<server::OstrelServerFactory> factory_;
  std::unique_ptr<Serving> internal_;
  std::unique_ptr<HookServiceClient> client_;
  int channels_ = 0;
  int recordings_ = 0;
};

// The parameters are the object format and whether the "master" build of Git is used.
class PackObjectsHookFetchTest : public PackObjectsHookTest,
                                 public ::testing::WithParamInterface<std::tuple<std::string, bool>> {};

// A clone of a real repository by Git's upload-pack, whose pack-objects
// hook records the arguments and standard input it was given; the same
// request through the side channel yields a pack that Git accepts.
TEST_P(PackObjectsHookFetchTest, ServesARealUploadPackRequest) {
  const auto& [format, master] = GetParam();
  const std::string git = Git(master);
  const std::string head = CreateRepository(git, format);

  const auto [args, input] = RecordCloneRequest(git, "");
  ASSERT_FALSE(args.empty());
  // The repository is not shallow, so no "--shallow-file" pair comes before the subcommand.
  EXPECT_EQ(args[0], "pack-objects");

  std::string socket;
  auto listener = Listen(&socket);
  ASSERT_TRUE(listener);
  Exchange ex = Call(Request(args), socket, listener.get(), FeedAndRead(input), master);
  ASSERT_EQ(ex.code, codes::OK) << ex.message;
  const Sideband sb = Demux(ex.output);
  ASSERT_FALSE(sb.malformed);
  EXPECT_THAT(sb.band1, StartsWith("PACK"));
  EXPECT_THAT(sb.band2, HasSubstr("Total "));

  ExpectCompleteClone(git, format, head, sb.band1);
}

// Two formats times two builds give four tests, with suffixes from "sha1_prev" to "sha256_master".
INSTANTIATE_TEST_SUITE_P(FormatsAndBuilds, PackObjectsHookFetchTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) + (std::get<1>(info.param) ? "_master" : "_prev");
                         });

// The server with the pack-objects cache on, caching from the first request.
class PackObjectsCacheTest : public PackObjectsHookTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<streamcache::Cache> PackObjectsCache() override {
    config::StreamCacheConfig cfg;
    cfg.enabled = true;
    cfg.Name = "pack_objects";
    cfg.dir = dir_.Join("pack-objects-cache");
    // Long enough that the entry of the first fetch does not expire before the second one asks for
    // it.
    cfg.max_age = 5 * kMinute;
    cfg.min_occurrences = 0;
    cfg.backpressure = true;
    return streamcache::New(cfg, log::Logger());
  }

  // The counters belong to the process and may already hold counts from earlier tests, so callers
  // compare differences and not absolute values.
  double Lookups(const std::string& result) const {
    return testhelper::MetricValue("ostrel_pack_objects_cache_lookups_total", {{"result", result}});
  }
};

// A second identical clone request is served from the cache: pack-objects
// does not run again and the client gets the same, complete pack. A clone
// of another depth asks for other data and misses.
TEST_P(PackObjectsCacheTest, SecondIdenticalCloneIsAHit) {
  const bool master = GetParam();
  const std::string git = Git(master);
  const std::string head = CreateRepository(git, "sha1");
  const auto [args, input] = RecordCloneRequest(git, "");

  auto fetch = [&](const std::vector<std::string>& a, const std::string& in) {
    std::string socket;
    auto listener = Listen(&socket);
    Exchange ex = Call(Request(a), socket, listener.get(), FeedAndRead(in), master);
    EXPECT_EQ(ex.code, codes::OK) << ex.message;
    return Demux(ex.output);
  };
  const double hits = Lookups("hit"), misses = Lookups("miss");
  const double generated = testhelper::MetricValue("ostrel_pack_objects_generated_bytes_total");
  const Sideband first = fetch(args, input);
  EXPECT_EQ(Lookups("miss") - misses, 1);
  // Read after the first fetch, as the mark that must not move during the second: a lookup counted
  // as a hit would prove little if Git had still produced the pack again.
  const double generatedOnce = testhelper::MetricValue("ostrel_pack_objects_generated_bytes_total");
  EXPECT_GT(generatedOnce, generated);

  const Sideband second = fetch(args, input);
  EXPECT_EQ(Lookups("hit") - hits, 1);
  EXPECT_EQ(testhelper::MetricValue("ostrel_pack_objects_generated_bytes_total"), generatedOnce)
      << "pack-objects ran again";
  ASSERT_FALSE(second.malformed);
  EXPECT_EQ(second.band1, first.band1);
  ExpectCompleteClone(git, "sha1", head, second.band1);

  // Depth 1 leaves out the first commit and its tree, so four of the six objects are sent.
  // Arguments and input differ from those of the full clone, which gives another cache key.
  const auto [shallowArgs, shallowInput] = RecordCloneRequest(git, "--depth=1");
  const Sideband shallow = fetch(shallowArgs, shallowInput);
  EXPECT_EQ(Lookups("miss") - misses, 2);
  EXPECT_THAT(shallow.band1, StartsWith("PACK"));
  EXPECT_NE(shallow.band1, first.band1);
}

INSTANTIATE_TEST_SUITE_P(Builds, PackObjectsCacheTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "master" : "prev"); });

// The first request is wrong in two ways, arguments and an empty address, and the message shows
// that the arguments are checked first. No listener is passed, as there would be no connection to
// accept.
TEST_F(PackObjectsHookTest, RefusedRequests) {
  // Refused before the side channel is dialled.
  Exchange badArgs = Call(Request({"pack-objects"}), "", nullptr, nullptr);
  EXPECT_EQ(badArgs.code, codes::InvalidArgument);
  EXPECT_EQ(badArgs.message, "invalid pack-objects command: [pack-objects]: missing --stdout");

  Exchange noAddress = Call(Request({"pack-objects", "--stdout"}), "", nullptr, nullptr);
  EXPECT_EQ(noAddress.code, codes::InvalidArgument);
  EXPECT_EQ(noAddress.message, "invalid side channel address: \"\"");

  // The directory does not exist either, but the name alone leads to the refusal, before anything
  // is dialled.
  const std::string wrongName = dir_.Join("chan-x/socket");
  Exchange badName = Call(Request({"pack-objects", "--stdout"}), wrongName, nullptr, nullptr);
  EXPECT_EQ(badName.code, codes::InvalidArgument);
  EXPECT_EQ(badName.message, "invalid side channel address: \"" + wrongName + "\"");

  // Here the name is right and the directory exists, but no socket does. The failure comes from
  // dialling, hence Internal and not InvalidArgument.
  const std::string nobody = filepath::Join(dir_.Mkdir("chan-none"), "sidechannel");
  Exchange unreachable = Call(Request({"pack-objects", "--stdout"}), nobody, nullptr, nullptr);
  EXPECT_EQ(unreachable.code, codes::Internal);
  EXPECT_THAT(unreachable.message, StartsWith("get side-channel: dial unix " + nobody));

  auto missing = Request({"pack-objects", "--stdout"});
  missing.mutable_repository()->set_relative_path("missing.git");
  // The address is empty here as well, yet the answer is NotFound: the repository is looked up
  // before the address is examined.
  Exchange notFound = Call(missing, "", nullptr, nullptr);
  EXPECT_EQ(notFound.code, codes::NotFound) << notFound.message;
}

TEST_F(PackObjectsHookTest, TrailingSlashPassesTheNameCheckAndIsDialledAsGiven) {
  std::string socket;
  // A real listener exists at the path without the slash, so the slash is the sole reason why
  // dialling fails. It is not handed to Call, which would wait in Accept for good.
  auto listener = Listen(&socket);
  ASSERT_TRUE(listener);
  // Dialling "…/sidechannel/" fails in the kernel (not a directory), which
  // shows that the name passed and the path was used as received.
  Exchange ex = Call(Request({"pack-objects", "--stdout"}), socket + "/", nullptr, nullptr);
  EXPECT_EQ(ex.code, codes::Internal);
  EXPECT_THAT(ex.message, StartsWith("get side-channel: dial unix " + socket + "/:"));
}

// The side channel's peer must be the server's own user: a listener of
// another user could have been put where a request points.
TEST_F(PackObjectsHookTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  std::string socket = filepath::Join(dir_.Mkdir("chan-other"), kSidechannelSocketName);
  // Built by hand instead of with net::Listen, because binding and listening must be done by
  // different users: this process binds, the child listens.
  net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  // The listening socket carries the credentials of whoever called listen:
  // a child that has become "nobody".
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // After a fork in a program with threads the child may do very little, so it makes the bare
    // system call instead of using the C library's setuid, which coordinates threads. It leaves
    // through _exit, which skips the parent's exit handlers; 1 means that changing the user
    // failed, 2 that listen did.
    if (::syscall(SYS_setuid, 65534) != 0) ::_exit(1);
    ::_exit(::listen(fd.get(), 8) == 0 ? 0 : 2);
  }
  int status = 0;
  // Waiting here ensures that the socket is listening before the server dials. The listening state
  // belongs to the socket shared with the child and outlives it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Were the connection used, this side would end the input at once.
  std::thread peer([&] {
    const int conn = ::accept(fd.get(), nullptr, nullptr);
    if (conn >= 0) ::close(conn);
  });
  Exchange ex = Call(Request({"pack-objects", "--stdout"}), socket, nullptr, nullptr);
  ::shutdown(fd.get(), SHUT_RDWR);  // wakes the accept above
  // Joining comes after the shutdown: if the server never connected, the thread would still sit in
  // accept and the join would not return.
  peer.join();
  // The same code and message as for a wrong name, so the caller is not told which check failed.
  EXPECT_EQ(ex.code, codes::InvalidArgument);
  EXPECT_EQ(ex.message, "invalid side channel address: \"" + socket + "\"");
}

// Output larger than the socket's buffers, so that the stand-in can go away
// while the server still writes.
TEST_F(PackObjectsHookTest, ClosingTheSideChannelMidStreamCancels) {
  // 8 MiB of incompressible data.
  Sh("head -c 8388608 /dev/urandom > " + Quote(dir_.Join("random")));
  // Builds blob, tree and commit with plumbing commands and points no ref at them. The request
  // names the commit on standard input, which "--revs" reads.
  Sh("cd " + Quote(dir_.path()) + " && " + Quote(Git(false)) + " --git-dir=" + Quote(repoPath_) +
     " hash-object -w random > blob && printf '100644 blob %s\\trandom\\n' $(cat blob) | " + Quote(Git(false)) +
     " --git-dir=" + Quote(repoPath_) + " mktree > tree && " + Quote(Git(false)) + " --git-dir=" +
     Quote(repoPath_) + " commit-tree -m big $(cat tree) > commit");
  const std::string commit = Sh("cat " + Quote(dir_.Join("commit")));

  std::string socket;
  auto listener = Listen(&socket);
  ASSERT_TRUE(listener);
  Exchange ex = Call(Request({"pack-objects", "--revs", "--stdout"}), socket, listener.get(),
                     [&](int fd, Exchange&) {
                       ASSERT_EQ(::send(fd, commit.data(), commit.size(), MSG_NOSIGNAL),
                                 static_cast<ssize_t>(commit.size()));
                       ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
                       std::array<char, 4096> buf;
                       // Receiving at least one byte proves that the server has begun to write, so
                       // the close falls in the middle of the stream and not before it.
                       ASSERT_GT(::recv(fd, buf.data(), buf.size(), 0), 0);
                       // The connection closes when fd goes out of scope.
                     });
  EXPECT_EQ(ex.code, codes::Canceled) << ex.message;
  EXPECT_THAT(ex.message, StartsWith("pack objects hook: "));
}

// One run on its own: an empty shallow file goes before the subcommand,
// every byte written is counted, Git's total line lands in the log fields.
TEST_F(PackObjectsHookTest, RunRecordsGeneratedBytesAndCompressionStatistics) {
  // A commit without files makes two objects, itself and the empty tree, which is why the
  // statistics below start with "Total 2 ".
  ASSERT_FALSE(testhelper::FastImport(repoPath_,
                                      "commit refs/heads/main\ncommitter A <a@example.com> 0 +0000\ndata 2\nc\n\n"));
  const std::string head = Sh(Quote(Git(false)) + " --git-dir=" + Quote(repoPath_) + " rev-parse refs/heads/main");
  for (const bool shallow : {false, true}) {
    SCOPED_TRACE(shallow);
    // New for each round, so that fields left by the first run cannot satisfy the checks on the
    // second.
    const Context ctx = log::InitContextCustomFields(OnBuild(false));
    StringWriter out;
    StringReader input(head);
    const packObjectsArgs args{shallow, {"--revs", "--progress"}};
    ASSERT_FALSE(runPackObjects(ctx, *cmdFactory_, out, Request({}), args, input, "the-key"));
    const Sideband sb = Demux(out.str());
    ASSERT_FALSE(sb.malformed);
    EXPECT_THAT(sb.band1, StartsWith("PACK"));
    const log::Fields fields = log::CustomFieldsFromContext(ctx)->Fields();
    EXPECT_EQ(fields.at("pack_objects_cache.key"), Value("the-key"));
    // The count covers the whole side-band stream, with packet headers and band 2, and is
    // therefore larger than the pack alone.
    EXPECT_EQ(fields.at("pack_objects_cache.generated_bytes"), Value(static_cast<int64_t>(out.str().size())));
    ASSERT_TRUE(fields.contains("pack_objects.compression_statistics"));
    const std::string total = fields.at("pack_objects.compression_statistics").as_string();
    EXPECT_THAT(total, StartsWith("Total 2 "));
    // The logged value is the line as the client received it, less its newline.
    EXPECT_THAT(sb.band2, HasSubstr(total + "\n"));
  }

  // Git's failure carries its standard error, which band 2 has already
  // carried to the client.
  const Context ctx = log::InitContextCustomFields(OnBuild(false));
  StringWriter out;
  StringReader input("not-an-object\n");
  Error err = runPackObjects(ctx, *cmdFactory_, out, Request({}), packObjectsArgs{false, {"--revs"}}, input, "k");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("git-pack-objects: stderr: \""));
  EXPECT_THAT(Demux(out.str()).band2, HasSubstr("not-an-object"));
  // A failed run prints no total line, and the field is then absent rather than empty.
  EXPECT_FALSE(log::CustomFieldsFromContext(ctx)->Fields().contains("pack_objects.compression_statistics"));
}

// The limiter key is the client's address without port; loopback and
// unparsable addresses are not limited; a refusal keeps its own code.
TEST_F(PackObjectsHookTest, LimitedPerClientAddress) {
  // Another fetch from 10.1.2.3 holds the only slot until the calls are
  // done.
  std::promise<void> release;
  std::promise<void> holding;
  auto occupant = std::async(std::launch::async, [&] {
    // Takes the slot under the canonical key, the text packObjectsLimiterKey returns for both
    // addresses in the first loop below. The slot stays taken for as long as the callback runs.
    return limiter_->Limit(Context(), "10.1.2.3", [&]() -> Result<std::any> {
      holding.set_value();
      release.get_future().wait();
      return std::any();
    });
  });
  // Without this wait the first call could reach the limiter before the occupant and succeed.
  holding.get_future().wait();

  const std::string head = [&] {
    EXPECT_FALSE(testhelper::FastImport(repoPath_,
                                        "commit refs/heads/main\ncommitter A <a@example.com> 0 +0000\ndata 2\nc\n\n"));
    return Sh(Quote(Git(false)) + " --git-dir=" + Quote(repoPath_) + " rev-parse refs/heads/main");
  }();

  for (const std::string ip : {"10.1.2.3:52000", "::ffff:10.1.2.3"}) {
    SCOPED_TRACE(ip);
    std::string socket;
    auto listener = Listen(&socket);
    Exchange ex = Call(Request({"pack-objects", "--revs", "--stdout"}, ip), socket, listener.get(),
                       FeedAndRead(head));
    EXPECT_EQ(ex.code, codes::ResourceExhausted) << ex.message;
    EXPECT_THAT(ex.message, StartsWith("pack objects hook: "));
    // The side channel was already connected, as Call got past Accept, but a refused request
    // writes nothing to it, not even an error in band 2.
    EXPECT_EQ(ex.output, "");
  }
  for (const std::string ip : {"127.0.0.1", "[::1]:22", "", "10.1.2.4:52000"}) {
    SCOPED_TRACE(ip);
    std::string socket;
    auto listener = Listen(&socket);
    Exchange ex = Call(Request({"pack-objects", "--revs", "--stdout"}, ip), socket, listener.get(),
                       FeedAndRead(head));
    EXPECT_EQ(ex.code, codes::OK) << ex.message;
    EXPECT_THAT(Demux(ex.output).band1, StartsWith("PACK"));
  }
  // Only now may the occupant finish. It has to be released before the test ends, since the future
  // from std::async waits for its thread when destroyed.
  release.set_value();
  EXPECT_TRUE(occupant.get());
}

}  // namespace
}  // namespace ostrel::service::hook

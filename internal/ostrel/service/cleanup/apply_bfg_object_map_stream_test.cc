// ApplyBfgObjectMapStream through a client over a running server's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/ostrel/service/cleanup/objectmap.h"
#include "internal/ostrel/service/cleanup/testserver_test.h"

namespace ostrel::service::cleanup {
namespace {

using Entry = ApplyBfgObjectMapStreamResponse::Entry;

// An entry as the tests compare them: "<type> <old> <new>".
std::string describe(const Entry& e) { return ObjectType_Name(e.type()) + " " + e.old_oid() + " " + e.new_oid(); }

// The pieces of text, cut every n bytes.
std::vector<std::string> cut(const std::string& text, size_t n) {
  std::vector<std::string> pieces;
  for (size_t off = 0; off < text.size(); off += n) pieces.push_back(text.substr(off, n));
  return pieces;
}

// Sends repo and then each piece from next (until it returns false) on a
// thread of its own, while this one hands each answer to onResponse; the
// error that ended the stream, if any.
Error streamMap(const CleanupServiceClient& client, const Context& ctx, const ::ostrel::Repository& repo,
                const std::function<bool(std::string&)>& next,
                const std::function<void(const ApplyBfgObjectMapStreamResponse&)>& onResponse) {
  auto stream = client.ApplyBfgObjectMapStream(ctx);
  if (!stream) return stream.error();
  std::thread sender([&] {
    ApplyBfgObjectMapStreamRequest first;
    *first.mutable_repository() = repo;
    if (stream->Send(first)) return;
    for (std::string piece; next(piece);) {
      ApplyBfgObjectMapStreamRequest req;
      req.set_object_map(std::move(piece));
      if (stream->Send(req)) return;
    }
    (void)stream->CloseSend();
  });
  Error err;
  for (;;) {
    Result<ApplyBfgObjectMapStreamResponse> resp = stream->Recv();
    if (!resp) {
      if (!Is(resp.error(), ErrEOF)) err = resp.error();
      break;
    }
    onResponse(*resp);
  }
  sender.join();
  return err;
}

struct Applied {
  std::vector<std::string> entries;  // described
  size_t responses = 0;
  Error err;
};

class ApplyTest : public cleanuptest::CleanupServerTest, public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override { startServer(build()); }

  const std::string& format() const { return std::get<0>(GetParam()); }
  const std::string& build() const { return std::get<1>(GetParam()); }
  size_t hexLen() const { return format() == "sha1" ? 40 : 64; }
  std::string zero() const { return std::string(hexLen(), '0'); }
  std::string id(char digit) const { return std::string(hexLen(), digit); }

  // Sends the repository and then each piece from next (until it returns
  // false) while reading the answers on this thread.
  Applied applyStream(const ::ostrel::Repository& repo, const std::function<bool(std::string&)>& next,
                      bool keepEntries = true, const Context* ctx = nullptr) {
    Applied got;
    got.err = streamMap(*client_, ctx ? *ctx : ctx_, repo, next, [&](const ApplyBfgObjectMapStreamResponse& resp) {
      ++got.responses;
      if (keepEntries) {
        for (const Entry& e : resp.entries()) got.entries.push_back(describe(e));
      }
    });
    return got;
  }
  Applied apply(const ::ostrel::Repository& repo, std::vector<std::string> pieces) {
    size_t i = 0;
    return applyStream(repo, [&](std::string& piece) {
      if (i == pieces.size()) return false;
      piece = pieces[i++];
      return true;
    });
  }

  std::string git(const std::string& name, const std::string& args) { return sh(path(name), "git " + args); }
};

// Object hashes and Git builds.
INSTANTIATE_TEST_SUITE_P(Formats, ApplyTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

// git filter-repo rewrites SHA-1 repositories only.
class CommitMapTest : public ApplyTest {};
INSTANTIATE_TEST_SUITE_P(Builds, CommitMapTest,
                         ::testing::Combine(::testing::Values("sha1"), ::testing::Values("prev", "master")),
                         [](const auto& info) { return std::get<1>(info.param); });

// The commit map of a copy rewritten by git filter-repo, in pieces cut
// mid-line: the internal references whose tip or tip's parent it names go,
// each once, whatever else leads to them; branches, tags and references to
// objects it does not name stay.
TEST_P(CommitMapTest, AppliesTheCommitMapOfARewrite) {
  const ::ostrel::Repository repo = createRepo("repo.git");
  sh(dir_.path(),
     "git init -q -b main w && cd w && echo a1 > a.txt && echo s1 > secret.txt && git add . && git commit -qm c1 && "
     "echo s2 > secret.txt && git commit -qam c2 && for n in 3 4 5; do echo a$n > a.txt && git commit -qam c$n; done && "
     "git tag -a -m v1 v1 HEAD~1 && git push -q " + path("repo.git") +
         " main main:refs/heads/feature v1 main:refs/change-requests/1/head main:refs/pipelines/9 "
         "HEAD~1:refs/environments/prod");
  const std::string c3 = git("repo.git", "rev-parse main~2"), c4 = git("repo.git", "rev-parse main~1"),
                    c5 = git("repo.git", "rev-parse main");

  // The rewrite drops secret.txt, and with it c2, which touched only that.
  sh(dir_.path(), "git clone -q --mirror " + path("repo.git") + " copy.git && cd copy.git && "
                  "git filter-repo --quiet --force --invert-paths --path secret.txt");
  // An internal reference to an object the map does not name (a blob: its
  // listed line has no parents).
  git("repo.git", "update-ref refs/tmp/blob main:a.txt");
  const std::string kept = git("repo.git", "for-each-ref --format='%(refname) %(objectname)' refs/heads refs/tags refs/tmp");
  // The rewritten history reaches the repository as a push would bring it.
  git("repo.git", "fetch -q " + dir_.Join("copy.git") + " main");
  std::ifstream in(dir_.Join("copy.git/filter-repo/commit-map"));
  std::stringstream commitMap;
  commitMap << in.rdbuf();

  std::vector<std::string> want;
  int zeroes = 0;
  std::istringstream lines(commitMap.str());
  for (std::string oldOID, newOID; lines >> oldOID >> newOID;) {
    if (oldOID == "old" || oldOID == newOID) continue;
    std::string type = "UNKNOWN";
    if (oldOID == c3 || oldOID == c4 || oldOID == c5) {
      type = "COMMIT";
    } else if (newOID == zero()) {
      ++zeroes;
    } else {
      type = git("repo.git", "cat-file -t " + newOID) == "commit" ? "COMMIT" : "?";
    }
    want.push_back(type + " " + oldOID + " " + newOID);
  }
  ASSERT_EQ(want.size(), 5u) << commitMap.str();
  ASSERT_EQ(zeroes, 1) << commitMap.str();

  const Applied got = apply(repo, cut(commitMap.str(), 7));
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.entries, want);
  EXPECT_EQ(refs("repo.git"), kept);
  const std::vector<std::string> logged = server_->logLines({"removing internal references"});
  EXPECT_EQ(logged.size(), 3u) << server_->log();
}

// Entry types come from the new object unless internal references led to
// the old one; a reference is deleted through its tip or the tip's parent,
// once however many lines lead to it; lines with equal IDs and the header
// give nothing.
TEST_P(ApplyTest, TypesEntriesAndDeletesThroughTipsAndParents) {
  const ::ostrel::Repository repo = createRepo("repo.git", format());
  sh(dir_.path(), "git init -q -b main --object-format=" + format() +
                      " w && cd w && mkdir d && echo a > d/a && git add . && git commit -qm one && echo b > d/a && "
                      "git commit -qam two && git tag -a -m t t && git push -q " + path("repo.git") +
                      " main t main:refs/change-requests/1/head main:refs/tmp/2 HEAD~1:refs/pipelines/3");
  const std::string one = git("repo.git", "rev-parse main~1"), two = git("repo.git", "rev-parse main"),
                    tree = git("repo.git", "rev-parse main:d"), blob = git("repo.git", "rev-parse main:d/a"),
                    tag = git("repo.git", "rev-parse t");
  const std::string text = std::string(kObjectMapHeader) + "\n" +  //
                           id('1') + " " + blob + "\n" +            //
                           id('2') + " " + tree + "\r\n" +          //
                           id('3') + " " + tag + "\n" +             //
                           id('4') + " " + two + "\n" +             //
                           id('5') + " " + zero() + "\n" +          //
                           id('6') + " " + id('7') + "\n" +         //
                           two + " " + two + "\n" +                 //
                           one + " " + id('8') + "\n" +             //
                           two + " " + id('9');
  const Applied got = apply(repo, cut(text, 13));
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.entries, (std::vector<std::string>{
                             "BLOB " + id('1') + " " + blob, "TREE " + id('2') + " " + tree,
                             "TAG " + id('3') + " " + tag, "COMMIT " + id('4') + " " + two,
                             "UNKNOWN " + id('5') + " " + zero(), "UNKNOWN " + id('6') + " " + id('7'),
                             "COMMIT " + one + " " + id('8'), "COMMIT " + two + " " + id('9')}));
  EXPECT_EQ(got.responses, 1u);
  // refs/tmp/2 and the change request went through two's parent, the
  // pipeline through its tip; two's own line found them queued.
  EXPECT_EQ(refs("repo.git"), "refs/heads/main " + two + "\nrefs/tags/t " + tag);
}

TEST_P(ApplyTest, EmptyMapsSucceedWithoutAnswers) {
  const ::ostrel::Repository repo = createRepo("repo.git", format());
  const std::vector<std::vector<std::string>> maps = {
      {}, {std::string(kObjectMapHeader)}, {std::string(kObjectMapHeader) + "\n", ""}};
  for (const std::vector<std::string>& pieces : maps) {
    const Applied got = apply(repo, pieces);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.responses, 0u);
  }
}

// A map with a bad line fails with the line's number, the header and
// skipped lines counted, and deletes nothing, also what lines before it
// named.
TEST_P(ApplyTest, LineErrorsDeleteNothing) {
  const ::ostrel::Repository repo = createRepo("repo.git", format());
  sh(dir_.path(), "git init -q -b main --object-format=" + format() +
                      " w && cd w && git commit -q --allow-empty -m one && git push -q " + path("repo.git") +
                      " main main:refs/pipelines/1");
  const std::string tip = git("repo.git", "rev-parse main");
  const std::string before = refs("repo.git");
  const std::string other(format() == "sha1" ? 64 : 40, 'a');
  std::string upper = id('a');
  upper[3] = 'A';
  const std::string good = tip + " " + id('1') + "\n";
  const std::string header = std::string(kObjectMapHeader) + "\n";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {good + "no-blank-here\n", "object map invalid at line 1"},
      {header + good + tip + "\t" + id('1') + "\n", "object map invalid at line 2"},
      {header + good + upper + " " + id('1') + "\n", "invalid old object ID at line 2"},
      {good + other + " " + id('1') + "\n", "invalid old object ID at line 1"},
      {good + id('1') + " " + upper + "\n", "invalid new object ID at line 1"},
      {good + id('1') + " " + id('2') + " " + id('3') + "\n", "invalid new object ID at line 1"},
      {header + id('2') + " " + id('2') + "\n" + good + id('1') + " \n", "invalid new object ID at line 3"},
      {good + std::string(70000, 'x') + "\n" + good, "object map invalid at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Applied got = apply(repo, cut(c.text, 4096));
    EXPECT_EQ(codeOf(got.err), codes::InvalidArgument) << got.err.Message();
    EXPECT_EQ(messageOf(got.err), c.message);
    EXPECT_EQ(refs("repo.git"), before);
  }
}

// Messages without a piece are skipped, however many follow each other;
// a map whose stream breaks off deletes nothing.
TEST_P(ApplyTest, UnfinishedMaps) {
  const ::ostrel::Repository repo = createRepo("repo.git", format());
  sh(dir_.path(), "git init -q -b main --object-format=" + format() +
                      " w && cd w && git commit -q --allow-empty -m one && git push -q " + path("repo.git") +
                      " main main:refs/pipelines/1 main:refs/pipelines/2");
  const std::string tip = git("repo.git", "rev-parse main");
  const std::string line = tip + " " + id('1') + "\n";

  // Cancelled after the line that names both pipelines.
  auto [ctx, cancel] = WithCancel(ctx_);
  int sent = 0;
  const Applied cancelled = applyStream(
      repo,
      [&](std::string& piece) {
        if (sent++ == 0) {
          piece = line;
          return true;
        }
        // Time for the server to take the line in, then the call ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
        return false;
      },
      true, &ctx);
  EXPECT_TRUE(cancelled.err);
  ASSERT_TRUE(server_->logged({"ApplyBfgObjectMapStream", "\"grpc.code\":"})) << server_->log();
  EXPECT_THAT(refs("repo.git"), HasSubstr("refs/pipelines/1 "));
  EXPECT_THAT(refs("repo.git"), HasSubstr("refs/pipelines/2 "));

  // The line cut in two, 150 empty messages between the halves.
  std::vector<std::string> pieces = {line.substr(0, 30)};
  pieces.insert(pieces.end(), 150, "");
  pieces.push_back(line.substr(30));
  const Applied got = apply(repo, pieces);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.entries, std::vector<std::string>{"COMMIT " + tip + " " + id('1')});
  EXPECT_EQ(refs("repo.git"), "refs/heads/main " + tip);
}

TEST_P(ApplyTest, RefusesUnusableRepositories) {
  const Applied missing = apply(message("missing.git"), {});
  EXPECT_EQ(codeOf(missing.err), codes::NotFound) << missing.err.Message();
  const Applied unnamed = apply(::ostrel::Repository(), {});
  EXPECT_EQ(codeOf(unnamed.err), codes::InvalidArgument) << unnamed.err.Message();
}

// The peak resident memory of process pid since its last reset, in bytes.
size_t peakResidentBytes(int pid) {
  std::ifstream status(Sprintf("/proc/%d/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class ApplyLargeMapTest : public cleanuptest::CleanupServerTest, public ::testing::Test {
 protected:
  void SetUp() override { startServer("prev"); }
};

// A map of a million lines (82 MB, as many entries back) passes through a
// server whose memory stays flat.
TEST_F(ApplyLargeMapTest, MillionLinesInFlatMemory) {
  const ::ostrel::Repository repo = createRepo("repo.git");
  sh(dir_.path(), "git init -q -b main w && cd w && git commit -q --allow-empty -m one && git push -q " +
                      path("repo.git") + " main main:refs/pipelines/1");
  const std::string tip = sh(path("repo.git"), "git rev-parse main");
  constexpr int kLines = 1000000;
  constexpr int kLinesPerPiece = 1000;
  { std::ofstream(Sprintf("/proc/%d/clear_refs", server_->pid())) << "5"; }
  const size_t before = peakResidentBytes(server_->pid());

  int line = 0;
  size_t entries = 0;
  const auto next = [&](std::string& piece) {
    if (line == kLines) return false;
    piece.clear();
    for (int i = 0; i < kLinesPerPiece; ++i, ++line) {
      // The last line names the pipeline's tip.
      piece += line == kLines - 1 ? tip : Sprintf("%040x", line + 1);
      piece += " " + Sprintf("%040x", line + 2) + "\n";
    }
    return true;
  };
  Applied got;
  got.err = streamMap(*client_, ctx_, repo, next,
                      [&](const ApplyBfgObjectMapStreamResponse& resp) { entries += resp.entries_size(); });
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(entries, size_t{kLines});
  EXPECT_EQ(refs("repo.git"), "refs/heads/main " + tip);
  // The address sanitizer keeps freed messages in quarantine (up to 256 MiB)
  // and counts its shadow memory as the process's: the bound is checked in
  // the plain build only.
#if !defined(__SANITIZE_ADDRESS__)
  const size_t after = peakResidentBytes(server_->pid());
  EXPECT_LT(after - before, size_t{32} << 20) << before << " -> " << after;
#else
  (void)before;
#endif
}

}  // namespace
}  // namespace ostrel::service::cleanup

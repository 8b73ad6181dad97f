// RewriteHistory through a client over a running server's socket. What the
// server makes of a repository is compared with the history the test
// rebuilds with plain Git: every tree without the removed blobs (or with
// the texts replaced), every commit with the original author, committer,
// dates and message, the annotated tag pointing at the new commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/service/cleanup/testserver_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/transaction/voting/voting.h"
#include "transaction.ostrel.h"

namespace ostrel::service::cleanup {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

// Single-quotes text for the shell.
std::string quote(const std::string& text) {
  // Each quote in the text closes the string, adds an escaped quote and opens it again, as the
  // shell knows no escape inside single quotes: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The history of the test repository: a merge, an annotated tag, and one
// blob (the password) at three paths, added in two commits that change
// other files too, so that no commit ends up empty; no message names an
// object.
const char kHistory[] =
    "git init -q -b main w && cd w && mkdir d e && printf 'alpha\\nsecret-token here\\n' > a.txt && "
    "printf 'password=hunter2\\n' > d/b.txt && cp d/b.txt e/copy.txt && echo keep > k.txt && git add . && "
    "git commit -qm first && git checkout -qb topic && echo topic > t.txt && "
    "printf 'more secret-token\\n' >> a.txt && git add . && git commit -qm 'topic work' && git checkout -q main && "
    "echo kept > k.txt && git commit -qam 'main work' && git merge -q --no-ff -m 'merge topic' topic && "
    "git tag -a -m 'release one' v1 && cp d/b.txt g.txt && echo again > k.txt && git add . && "
    "git commit -qm 'last' && sed -i s/hunter2/hunter3/ d/b.txt && echo rotated > k.txt && git commit -qam 'rotate'";

// Rebuilds the history of the repository at dir as the rewrite should
// leave it, with plain Git in that repository.
class Rebuilder {
 public:
  Rebuilder(std::string dir, std::set<std::string> blobs, std::vector<std::string> redactions)
      : dir_(std::move(dir)), blobs_(std::move(blobs)), redactions_(std::move(redactions)) {}

  // The expected value of every reference: "<name> <object>" lines.
  std::string References() {
    // Reference names hold no whitespace, so the three fields of a line can be read with >>. The
    // lines keep the name order of for-each-ref and end without a newline, so that the whole text
    // can be compared with what the server's repository lists.
    std::string out;
    std::istringstream refs(git("for-each-ref --format='%(refname) %(objectname) %(objecttype)'"));
    for (std::string name, oid, type; refs >> name >> oid >> type;) {
      // An annotated tag is an object of its own and has to be written anew; any other reference
      // is taken to point straight at a commit, as those of kHistory do.
      out += (out.empty() ? "" : "\n") + name + " " + (type == "tag" ? tag(oid) : commit(oid));
    }
    return out;
  }

 private:
  std::string git(const std::string& args) { return sh(dir_, "git " + args); }

  // Returns the object ID to use in place of oid. The redactions run in order, each on the result
  // of the one before.
  std::string blob(const std::string& oid) {
    // The final newline is put back because sh hands its output over without it. Each file of
    // kHistory ends in a newline, so the content is again that of the blob.
    std::string content = git("cat-file blob " + oid) + "\n";
    const std::string original = content;
    for (const std::string& r : redactions_) {
      if (r.starts_with("regex:")) {
        // The six characters of "regex:" are cut off before matching: with regex:hunter[0-9],
        // password=hunter2 becomes password=***REMOVED***.
        RE2::GlobalReplace(&content, r.substr(6), "***REMOVED***");
      } else {
        // The search starts from the front after each replacement, so a literal must not itself
        // occur in the replacement text, or the loop would not end.
        for (size_t at; (at = content.find(r)) != std::string::npos;) content.replace(at, r.size(), "***REMOVED***");
      }
    }
    if (content == original) return oid;
    // printf %s leaves percent signs and backslashes in the content alone, and -w stores the blob
    // so that git mktree finds it later.
    return sh(dir_, "printf %s " + quote(content) + " | git hash-object -w --stdin");
  }

  // The new tree, empty when nothing is left in it.
  std::string tree(const std::string& oid) {
    // Commits share trees, so each result is kept under the old ID. An emptied tree is kept too,
    // as the empty string.
    if (auto it = trees_.find(oid); it != trees_.end()) return it->second;
    std::string entries;
    std::istringstream lines(git("ls-tree " + oid));
    for (std::string line; std::getline(lines, line);) {
      // A line of ls-tree is "<mode> <type> <object>", a tab and the name. Splitting at the tab
      // keeps a name with spaces whole.
      std::istringstream fields(line.substr(0, line.find('\t')));
      std::string mode, type, entry;
      fields >> mode >> type >> entry;
      const std::string name = line.substr(line.find('\t') + 1);
      if (type == "blob") {
        if (blobs_.contains(entry)) continue;
        entry = blob(entry);
      } else if (type == "tree") {
        entry = tree(entry);
        // Git tracks no empty directories, so a subtree that lost its last entry goes as well.
        // Without the password, e disappears from every commit, and d from each one before the
        // rotation.
        if (entry.empty()) continue;
      }
      entries += mode + " " + type + " " + entry + "\t" + name + "\n";
    }
    const std::string result = entries.empty() ? "" : sh(dir_, "printf %s " + quote(entries) + " | git mktree");
    return trees_[oid] = result;
  }

  // Rewrites the parents first, by recursion, since their new IDs are part of the new commit. The
  // map stops a second walk through history that several references or both sides of the merge
  // share.
  std::string commit(const std::string& oid) {
    if (auto it = commits_.find(oid); it != commits_.end()) return it->second;
    const std::string raw = git("cat-file commit " + oid) + "\n";
    // The first blank line ends the headers; what follows is the message, which may hold blank
    // lines of its own.
    const size_t blank = raw.find("\n\n");
    std::string tree_oid, parents, env;
    std::istringstream headers(raw.substr(0, blank));
    for (std::string line; std::getline(headers, line);) {
      const std::string key = line.substr(0, line.find(' ')), value = line.substr(line.find(' ') + 1);
      if (key == "tree") tree_oid = value;
      // Parents are added in the order of the headers. The order counts towards the commit's ID,
      // and the first parent of the merge has to stay first.
      if (key == "parent") parents += " -p " + commit(value);
      if (key == "author" || key == "committer") {
        const std::string who = key == "author" ? "AUTHOR" : "COMMITTER";
        // For the value "J <m> 1700000000 +0000", lt is 1 and gt is 4: the name is the first
        // character, the email substr(3, 1), and the date everything from position 6, a timestamp
        // with its zone that Git accepts as it stands.
        const size_t lt = value.find(" <"), gt = value.find("> ");
        env += " GIT_" + who + "_NAME=" + quote(value.substr(0, lt)) + " GIT_" + who +
               "_EMAIL=" + quote(value.substr(lt + 2, gt - lt - 2)) + " GIT_" + who +
               "_DATE=" + quote(value.substr(gt + 2));
      }
    }
    const std::string message = raw.substr(blank + 2);
    // The variables stand after the pipe, so they apply to git commit-tree, which reads the
    // message from its standard input. With names, dates, message, tree and parents all fixed, the
    // ID is reproducible and can be compared with the server's.
    return commits_[oid] = sh(dir_, "printf %s " + quote(message) + " |" + env +
                                        " git commit-tree " + tree(tree_oid) + parents);
  }

  // Expects a tag of a commit. Only the first line changes; type, name, tagger and message are
  // carried over byte for byte.
  std::string tag(const std::string& oid) {
    std::string raw = git("cat-file tag " + oid) + "\n";
    // "object " takes seven characters, so the old ID runs from position 7 to the end of the first
    // line, and the rest is appended from that newline on.
    const size_t eol = raw.find('\n');
    raw = "object " + commit(raw.substr(7, eol - 7)) + raw.substr(eol);
    return sh(dir_, "printf %s " + quote(raw) + " | git mktag");
  }

  std::string dir_;
  std::set<std::string> blobs_;
  std::vector<std::string> redactions_;
  // Old object ID to new one. Both maps belong to one set of blobs and redactions, so a Rebuilder
  // serves a single rewrite.
  std::map<std::string, std::string> trees_, commits_;
};

// Runs each test once per Git build; the parameter goes to startServer, which turns the Git
// feature flag on for "master" and off for "prev".
class RewriteTest : public cleanuptest::CleanupServerTest, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { startServer(GetParam()); }

  // A repository of the storage holding kHistory, with a branch, a
  // pipeline and a remote-tracking reference besides.
  ::ostrel::Repository seeded(const std::string& name) {
    const ::ostrel::Repository repo = createRepo(name);
    // The work tree is made once per test and then reused. A second run of the script could give
    // the commits other dates and thus other IDs, while the tests count on every seeded repository
    // holding the same objects.
    if (!std::filesystem::exists(dir_.Join("w"))) sh(dir_.path(), kHistory);
    // The pipeline reference shares its commit with topic, and the remote-tracking one stays a
    // commit behind main, so references outside branches and tags have to be rewritten too.
    sh(dir_.Join("w"), "git push -q " + path(name) +
                           " main topic v1 topic:refs/pipelines/1 main~1:refs/remotes/origin/main");
    return repo;
  }
  std::string git(const std::string& name, const std::string& args) { return sh(path(name), "git " + args); }

  // Whether the server has logged n optimisations, waiting up to a minute.
  bool optimized(size_t n) {
    // The count covers the server's whole log, so a test with several rewrites has to pass the
    // running total, not 1 each time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (server_->logLines({"optimized repository"}).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  Result<RewriteHistoryResponse> rewrite(const std::vector<RewriteHistoryRequest>& requests,
                                         const Context* ctx = nullptr, CleanupServiceClient* client = nullptr) {
    // Without ctx or client the call uses those of the fixture.
    auto stream = (client ? client : client_.get())->RewriteHistory(ctx ? *ctx : ctx_);
    if (!stream) return std::unexpected(stream.error());
    for (const RewriteHistoryRequest& req : requests) {
      // Send yields an error once the stream no longer takes messages, as when the server refuses
      // an early one. The loop then stops, and the call's own status comes from CloseAndRecv.
      if (stream->Send(req)) break;
    }
    return stream->CloseAndRecv();
  }
  RewriteHistoryRequest request(const ::ostrel::Repository& repo, std::vector<std::string> blobs,
                                std::vector<std::string> redactions) {
    RewriteHistoryRequest req;
    *req.mutable_repository() = repo;
    for (std::string& b : blobs) req.add_blobs(std::move(b));
    for (std::string& r : redactions) req.add_redactions(std::move(r));
    return req;
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, RewriteTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

TEST_P(RewriteTest, RewritesAsPlainGitWould) {
  // This repository is never rewritten; it only supplies object IDs, which hold for the
  // repositories seeded later as they come from the same work tree.
  const ::ostrel::Repository probe = seeded("probe.git");
  const std::string password = git("probe.git", "rev-parse main~1:d/b.txt");
  // Makes sure that the removed blob also sits at a path added after the tag, so that the rewrite
  // has to find it by ID and not by one path.
  ASSERT_EQ(git("probe.git", "rev-parse main~1:g.txt"), password);
  // The objects in gone are the old blobs that must change: a.txt for the literal, both the
  // hunter2 and the hunter3 version for the regex, and in "both" also the first k.txt, which holds
  // "keep" and matches the second alternative.
  const struct {
    std::string name;
    std::vector<std::string> blobs;
    std::vector<std::string> redactions;
    std::vector<std::string> gone;  // objects no reference reaches afterwards
  } cases[] = {
      {"blob", {password}, {}, {password}},
      {"literal", {}, {"secret-token"}, {git("probe.git", "rev-parse main:a.txt")}},
      {"regex", {}, {"regex:hunter[0-9]"}, {password, git("probe.git", "rev-parse main:d/b.txt")}},
      {"both", {password}, {"secret-token", "regex:alpha|keep"}, {password, git("probe.git", "rev-parse main~4:k.txt")}},
  };
  size_t rewrites = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name + ".git";
    const ::ostrel::Repository repo = seeded(name);
    // A mirror clone takes every reference, pipelines and remote-tracking ones included. It has to
    // be made before the rewrite, and it keeps the objects written by the Rebuilder out of the
    // repository under test.
    sh(dir_.path(), "git clone -q --mirror " + path(name) + " " + c.name + "-rebuilt.git");
    Rebuilder rebuilder(dir_.Join(c.name + "-rebuilt.git"), {c.blobs.begin(), c.blobs.end()}, c.redactions);
    const std::string want = rebuilder.References();

    // The blobs and redactions spread over two messages.
    RewriteHistoryRequest second;
    // In the "blob" case this message stays empty, and in "literal" and "regex" the first one
    // carries nothing but the repository. Both have to pass, so whether there is anything to do
    // can be judged only after the last message.
    for (const std::string& r : c.redactions) second.add_redactions(r);
    Result<RewriteHistoryResponse> got = rewrite({request(repo, c.blobs, {}), second});
    ASSERT_TRUE(got.has_value()) << got.error().Message() << server_->log();
    // The server optimises the repository after a rewrite; the checks
    // below read it once that is done.
    ASSERT_TRUE(optimized(++rewrites)) << server_->log();

    EXPECT_EQ(sh(path(name), "git for-each-ref --format='%(refname) %(objectname)'"), want);
    EXPECT_EQ(git(name, "symbolic-ref HEAD"), "refs/heads/main");
    // Lists the commits, trees and blobs that any reference leads to, so an old blob left in a
    // single old commit would show up.
    const std::string reachable = git(name, "rev-list --objects --all");
    for (const std::string& oid : c.gone) EXPECT_THAT(reachable, Not(HasSubstr(oid)));
    git(name, "fsck --strict --no-progress");
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

TEST_P(RewriteTest, RefusesInvalidRequests) {
  const ::ostrel::Repository repo = seeded("repo.git");
  createRepo("sha256.git", "sha256");
  const std::string before = refs("repo.git");
  const std::string blob = git("repo.git", "rev-parse main:k.txt");
  std::string upper = blob;
  // Both letters are hexadecimal digits and the length stays 40, so the case of the letters is all
  // that is wrong with this ID.
  upper[0] = 'A';
  upper[39] = 'F';
  RewriteHistoryRequest again;
  *again.mutable_repository() = repo;
  RewriteHistoryRequest later;
  // "x" is no valid object ID either. It follows the SHA-256 repository, so the message expected
  // there shows that the object format is refused before this ID is looked at.
  later.add_blobs("x");
  const struct {
    std::string name;
    std::vector<RewriteHistoryRequest> requests;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"nothing to do", {request(repo, {}, {})}, codes::InvalidArgument, "no object IDs or text replacements specified"},
      {"upper case", {request(repo, {upper}, {})}, codes::InvalidArgument, "validating object ID: "},
      {"SHA-256 length", {request(repo, {std::string(64, 'a')}, {})}, codes::InvalidArgument, "validating object ID: "},
      {"newline", {request(repo, {}, {"one\ntwo"})}, codes::InvalidArgument, "redaction pattern contains newline"},
      {"repository again", {request(repo, {blob}, {}), again}, codes::InvalidArgument,
       "subsequent requests must not contain repository"},
      {"SHA-256 repository", {request(message("sha256.git"), {}, {}), later}, codes::InvalidArgument,
       "git-filter-repo does not support repositories using the SHA256 object format"},
      {"missing repository", {request(message("missing.git"), {blob}, {})}, codes::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RewriteHistoryResponse> got = rewrite(c.requests);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), c.code) << got.error().Message();
    // Compares only the beginning, as the message may go on with details. The empty text of the
    // missing repository matches anything, which leaves that case to its code.
    EXPECT_THAT(messageOf(got.error()), ::testing::StartsWith(c.message));
    // Refused calls must leave the references alone; the cases share one repository, so each also
    // starts from the same state.
    EXPECT_EQ(refs("repo.git"), before);
  }
  EXPECT_THAT(leftovers(), IsEmpty());
}

// The fetch that lands the rewrite votes on its reference updates with the
// router of the call's transaction, through the reference-transaction hook.
TEST_P(RewriteTest, TheFetchVotes) {
  const ::ostrel::Repository repo = seeded("repo.git");
  const std::string password = git("repo.git", "rev-parse main~1:d/b.txt");
  sh(dir_.path(), "git clone -q --mirror " + path("repo.git") + " rebuilt.git");
  // The first commit already holds the password, so every commit gets a new ID and each reference
  // moves; that is why all of them appear in the changes below.
  Rebuilder rebuilder(dir_.Join("rebuilt.git"), {password}, {});
  const std::string want = rebuilder.References();

  // The updates as Git hands them to the hook: old and new value of every
  // reference, in the order of the names; Git names no old value for the
  // tags it fetches, and Git 2.47 adds HEAD, whose branch moves, at the end.
  std::map<std::string, std::string> before, after;
  std::istringstream oldRefs(refs("repo.git")), newRefs(want);
  for (std::string name, oid; oldRefs >> name >> oid;) before[name] = oid;
  for (std::string name, oid; newRefs >> name >> oid;) after[name] = oid;
  std::string changes;
  for (const auto& [name, oid] : after) {
    // One line per reference, "<old> <new> <name>". The map yields the names in sorted order, and
    // forty zeros are Git's null ID for SHA-1.
    changes += (name.starts_with("refs/tags/") ? std::string(40, '0') : before[name]) + " " + oid + " " + name + "\n";
  }
  if (GetParam() == "prev") changes += before["refs/heads/main"] + " " + after["refs/heads/main"] + " HEAD\n";

  auto router = std::make_shared<transactiontest::Router>("router");
  auto callback = std::make_shared<rpc::Server>();
  RegisterRefTransactionServer(*callback, router);
  // The votes travel from the server back to the caller over the caller's own connection. The
  // handshaker starts the callback server, with the router registered on it, for the connection it
  // dials; the fixture's plain client offers no such way back.
  backchannel::ClientHandshaker handshaker(
      log::Logger(),
      [callback]() -> Result<backchannel::CallbackServer> {
        if (Error err = callback->Start()) return std::unexpected(err);
        return backchannel::CallbackServer{callback, {}};
      },
      backchannel::DefaultConfiguration());
  auto conn = handshaker.Dial(Context::Background(), server_->address());
  ASSERT_TRUE(conn) << conn.error().Message();
  CleanupServiceClient client((*conn)->conn());
  // Built on ctx_ so that the feature flag choosing the Git build stays in the metadata. The 7 and
  // "node-1" have to come back in the votes below.
  const Context ctx = metadata::AppendToOutgoingContext(
      ctx_, {txinfo::kTransactionKey, txinfo::Serialize(txinfo::Transaction{0, 7, "node-1", true})});

  Result<RewriteHistoryResponse> got = rewrite({request(repo, {password}, {})}, &ctx, &client);
  ASSERT_TRUE(got.has_value()) << got.error().Message() << server_->log();
  EXPECT_EQ(refs("repo.git"), want);
  // The vote is computed from the bytes of the changes, so a missing line, another order or a
  // different old value would give another vote.
  const voting::Vote vote = voting::VoteFromData(changes);
  const std::vector<transactiontest::Cast> votes = router->Votes();
  // The same vote is due in both phases, before the updates take effect and after. Contains leaves
  // room for votes of other reference transactions in the call.
  EXPECT_THAT(votes, Contains(transactiontest::VoteOf("router", 7, "node-1", vote,
                                                      VoteTransactionRequest::PREPARED_PHASE)));
  EXPECT_THAT(votes, Contains(transactiontest::VoteOf("router", 7, "node-1", vote,
                                                      VoteTransactionRequest::COMMITTED_PHASE)));
}

// A change of the source while git-filter-repo runs (a wrapper of it, first
// on the server's search path, makes one) refuses the call: the rewrite
// does not land, and the change stays.
class ConcurrentChangeTest : public cleanuptest::CleanupServerTest, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string bin = dir_.Mkdir("bin");
    const std::string wrapper = filepath::Join(bin, "git-filter-repo");
    // The script named during is read at each run, so a test can replace it after the server has
    // started. Its output goes to standard error to stay apart from that of git-filter-repo, and
    // the absolute path in exec keeps the wrapper from finding itself again.
    std::ofstream(wrapper) << "#!/bin/sh\nsh " << dir_.Join("during") << " >&2 || exit 1\n"
                           << "exec /usr/bin/git-filter-repo \"$@\"\n";
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    // The old search path is kept behind bin, since the server still has to find its other
    // programs there.
    const char* path = std::getenv("PATH");
    startServer(GetParam(), {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, ConcurrentChangeTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

TEST_P(ConcurrentChangeTest, ChangesDuringTheRewriteAbortIt) {
  const ::ostrel::Repository repo = createRepo("repo.git");
  sh(dir_.path(), "git init -q -b main w && cd w && echo secret > s && echo a > a && git add . && "
                  "git commit -qm one && echo b > a && git commit -qam two && git push -q " +
                      path("repo.git") + " main main~1:refs/pipelines/1");
  const std::string secret = sh(path("repo.git"), "git rev-parse main:s");
  const std::string snapshot = dir_.Join("snapshot");
  // Runs within the wrapper, right after the change and only if that succeeded. The snapshot thus
  // holds the references as they must still be when the call has failed.
  const std::string record = " && git -C " + path("repo.git") + " for-each-ref > " + snapshot;
  // The first change moves an existing branch, the second only adds a reference; both have to be
  // noticed. The second case works on the repository as the first one left it.
  const struct {
    std::string name;
    std::string during;
  } cases[] = {
      {"push", "cd " + dir_.Join("w") + " && git -c user.name=J -c user.email=j@example.com commit -q --allow-empty "
               "-m during && git push -q " + path("repo.git") + " main" + record},
      {"pipeline", "git -C " + path("repo.git") + " update-ref refs/pipelines/2 main" + record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_.Join("during")) << c.during << "\n";
    RewriteHistoryRequest req;
    *req.mutable_repository() = repo;
    req.add_blobs(secret);
    auto stream = client_->RewriteHistory(ctx_);
    ASSERT_TRUE(stream);
    // Send returns an error value, so false means that the message went out.
    ASSERT_FALSE(stream->Send(req));
    Result<RewriteHistoryResponse> got = stream->CloseAndRecv();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), codes::Aborted) << got.error().Message() << server_->log();
    // Both sides use the default format of for-each-ref; equal texts mean that neither the rewrite
    // nor its failure touched a reference after the change.
    EXPECT_EQ(sh(path("repo.git"), "git for-each-ref"), cleanuptest::chomp(sh(dir_.path(), "cat snapshot")));
    EXPECT_THAT(sh(path("repo.git"), "git rev-list --objects --all"), HasSubstr(secret));
  }
  // One line per case, which ties both refusals to the comparison of the references and not to
  // some other cause of Aborted.
  EXPECT_EQ(server_->logLines({"source repository checksum altered"}).size(), 2u) << server_->log();
  EXPECT_THAT(leftovers(), IsEmpty());
}

}  // namespace
}  // namespace ostrel::service::cleanup

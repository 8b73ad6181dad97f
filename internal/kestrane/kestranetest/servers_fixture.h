// ServersFixture: what the router's tests against real servers stand on.
// Real `ostrel` servers "ostrel-1", "ostrel-2", ... behind the virtual
// storage "vs", a fresh migrated database, the router's connections to the
// servers, and a context for the test's calls that carries the servers' Git
// build as feature flag and ends after a timeout.
//
// A test fixture inherits it beside its GoogleTest base and builds what it
// tests on db_ and set_:
//
//   class ReplicatorTest : public ::testing::TestWithParam<std::string>,
//                          public kestranetest::ServersFixture {
//    protected:
//     ReplicatorTest() : ServersFixture(GetParam(), {.count = 3}) {}
//   };
//
// Servers are numbered from 0 here: server 0 is "ostrel-1".
//
// Thread safety: belongs to its test; the servers and the database can be
// used from any thread the test starts.
#ifndef OSTREL_INTERNAL_KESTRANE_KESTRANETEST_SERVERS_FIXTURE_H_
#define OSTREL_INTERNAL_KESTRANE_KESTRANETEST_SERVERS_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/log/logger.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane::kestranetest {

// A history of one commit on refs/heads/main (mark :1). Its identities and
// times are fixed, so every replica imported from it holds the same commit
// and has the same checksum.
inline constexpr std::string_view kMainCommit =
    "commit refs/heads/main\n"
    "mark :1\n"
    "committer Jane Doe <jane@example.com> 1700000000 +0000\n"
    "data 6\nfirst\n"
    "M 644 inline README\n"
    "data 6\nhello\n"
    "\n";

// A commit on refs/retained/kept, a reference servers keep from clients,
// on top of kMainCommit's mark :1 (import them in one script).
inline constexpr std::string_view kKeptCommit =
    "commit refs/retained/kept\n"
    "committer Jane Doe <jane@example.com> 1700000100 +0000\n"
    "data 7\nkept 1\n"
    "from :1\n"
    "M 644 inline kept\n"
    "data 5\nkept\n"
    "\n";

class ServersFixture {
 protected:
  // Starts the servers on build ("prev" or "master") and dials them; the
  // test's calls must end within timeout.
  ServersFixture(std::string build, OstrelNodesOptions servers, Duration timeout = 2 * kMinute)
      : db_(database_.Open()), servers_(std::move(servers)), build_(std::move(build)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    cancel_ = cancel;
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(ctx, featureflag::GitMaster, build_ == "master");
    auto set = nodes::DialNodes(ctx_, {servers_.VirtualStorage("vs")}, protoregistry::OstrelProtoPreregistered(),
                                nullptr, nullptr, nullptr, log::Logger());
    EXPECT_TRUE(set) << set.error().Message();
    if (set) set_ = std::move(*set);
    connections_ = set_.Connections();
  }
  ~ServersFixture() {
    set_.Close();
    db_->Close();
    cancel_();
  }
  ServersFixture(const ServersFixture&) = delete;
  ServersFixture& operator=(const ServersFixture&) = delete;

  const std::string& build() const { return build_; }
  // The servers' Git.
  std::string git() const { return testhelper::GitBuildDir(build_) + "/bin/git"; }

  // Where relative_path lies on the server.
  std::string Path(size_t server, const std::string& relative_path) {
    return servers_[server].storage() + "/" + relative_path;
  }
  bool Exists(size_t server, const std::string& relative_path) {
    struct stat st;
    return ::stat(Path(server, relative_path).c_str(), &st) == 0;
  }
  // The router's node of the server.
  const nodes::Node& Node(size_t server) { return set_["vs"]["ostrel-" + std::to_string(server + 1)]; }

  // Git's output; a failure fails the test.
  std::string Git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {git()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = testhelper::Run(argv);
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or("");
  }
  // A bare repository of the object format at relative_path on the server,
  // holding the history (a fast-import script).
  void InitRepository(size_t server, const std::string& relative_path, const std::string& format,
                      std::string_view history) {
    Git({"init", "--quiet", "--bare", "--object-format=" + format, Path(server, relative_path)});
    EXPECT_FALSE(testhelper::FastImport(Path(server, relative_path), history));
  }
  // Every reference of the repository with its object.
  std::string Refs(size_t server, const std::string& relative_path) {
    return Git({"-C", Path(server, relative_path), "for-each-ref", "--format=%(objectname) %(refname)"});
  }

  // Runs a statement on the database; a failure fails the test.
  void Exec(const std::string& query, const wxsql::Args& args = {}) {
    auto res = db_->ExecContext(ctx_, query, args);
    ASSERT_TRUE(res.has_value()) << query << ": " << res.error().Message();
  }

  Database database_;
  std::shared_ptr<wxsql::DB> db_;
  OstrelNodes servers_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  nodes::NodeSet set_;
  nodes::Connections connections_;
  Context ctx_;
  CancelFunc cancel_;

 private:
  std::string build_;
};

}  // namespace ostrel::kestrane::kestranetest

#endif  // OSTREL_INTERNAL_KESTRANE_KESTRANETEST_SERVERS_FIXTURE_H_

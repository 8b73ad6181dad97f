/*
 * Drives a test cluster from both ends: through command-line runs of the program on generated TOML
 * files, and through a router inside the test's process that Git and RPC clients reach.
 * StartCluster must come first, since it starts the nodes, opens the database and fills vss_, from
 * which RouterConfig builds what StartRouter is given. Address, Dial and the calls built on them,
 * such as CreateRepository and Push, then need a router that did start.
 */
#include "internal/cli/kestrane/clustertest/clustertest.h"

#include <fstream>

#include <auth/auth.h>

#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "repository.ostrel.h"

namespace ostrel::cli::kestrane::clustertest {

namespace k = ::ostrel::kestrane;

testhelper::Outcome Kestrane(const std::vector<std::string>& args, const std::string& input,
                             const std::vector<std::string>& env) {
  std::vector<std::string> argv = {KESTRANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  exec::Cmd cmd(Context(), argv);
  cmd.Env = env;
  StringReader in(input);
  StringWriter out, err;
  cmd.Stdin = &in;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  testhelper::Outcome o;
  o.status = -1;
  if (Error e = cmd.Start()) {
    ADD_FAILURE() << e.Message();
    return o;
  }
  (void)cmd.Wait();
  // Wait's own result is dropped because a run that ends in failure is a normal outcome here; the
  // status is read from the finished process instead.
  o.status = cmd.State()->ExitCode();
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::string DatabaseTOML(const k::config::DB& db) {
  return Sprintf("[database]\nhost = %q\nport = %d\nuser = %q\ndbname = %q\nsslmode = \"disable\"\n", db.host, db.port,
                 db.user, db.dbname);
}

std::string VirtualStorageTOML(const k::config::VirtualStorage& vs, const std::string& keys) {
  // In TOML a key belongs to the last table header above it, so keys must come before the first
  // node table, and must end in a newline to keep that header on its own line.
  std::string toml = Sprintf("[[virtual_storage]]\nname = %q\n", vs.name) + keys;
  for (const auto& node : vs.nodes) {
    toml += Sprintf("[[virtual_storage.node]]\nstorage = %q\naddress = %q\ntoken = %q\n", node.storage, node.address,
                    node.token);
  }
  return toml;
}

std::string WriteConfig(const testhelper::TempDir& dir, const k::config::DB& db,
                        const std::vector<k::config::VirtualStorage>& storages) {
  // socket_path is a top-level key and has to precede the [database] header, or it would be read
  // as a key of that table.
  std::string toml = Sprintf("socket_path = %q\n", dir.Join("kestrane.sock")) + DatabaseTOML(db);
  for (const auto& vs : storages) toml += VirtualStorageTOML(vs);
  return dir.Write("config.toml", toml);
}

void InitWorkTree(const std::string& work, const std::string& hash) {
  testhelper::GitOutput({"init", "--quiet", "--object-format=" + hash, "-b", "main", work});
}

void CommitFile(const std::string& work, const std::string& file, const std::string& content,
                const std::string& message) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Git reads it.
  std::ofstream(filepath::Join(work, file), std::ios::binary) << content;
  testhelper::GitOutput({"-C", work, "add", file});
  testhelper::GitOutput(
      {"-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "--quiet", "-m", message});
}

std::vector<std::string> SSHEnv(const std::string& address, const std::string& storage, const std::string& path,
                                const std::string& build, const std::string& flags) {
  // The simple variant makes Git pass just the host and the remote command, without ssh options
  // such as a port.
  return {"GIT_SSH_COMMAND=" SSH_TEST_COMMAND,
          "GIT_SSH_VARIANT=simple",
          "OSTREL_TEST_SSH_ADDRESS=" + address,
          "OSTREL_TEST_SSH_STORAGE=" + storage,
          "OSTREL_TEST_SSH_REPOSITORY=" + path,
          "OSTREL_TEST_SSH_PROJECT=project-1",
          "OSTREL_TEST_SSH_USER=key-7",
          "OSTREL_TEST_SSH_GIT_BUILD=" + build,
          "OSTREL_TEST_SSH_FLAGS=" + flags};
}

void ClusterTest::TearDown() {
  if (router_) router_->Stop();
  if (db_) db_->Close();
}

void ClusterTest::StartCluster(const ClusterOptions& opts) {
  if (opts.platform) {
    platform_.Set("/api/v1/internal/allowed", {.body = R"({"status":true})"});
    platform_.Set("/api/v1/internal/pre_receive", {.body = R"({"reference_counter_increased":true})"});
    platform_.Set("/api/v1/internal/post_receive", {.body = R"({"reference_counter_decreased":true})"});
  }
  nodes_ = std::make_unique<k::kestranetest::OstrelNodes>(k::kestranetest::OstrelNodesOptions{
      .count = opts.count, .token = kNodeToken, .wendex_url = opts.platform ? platform_.URL() : ""});
  // The database must be open before the next call, which builds the repository store on db_.
  db_ = database_.Open();
  ServeVirtualStorages({nodes_->VirtualStorage(opts.virtual_storage)});
}

void ClusterTest::ServeVirtualStorages(std::vector<k::config::VirtualStorage> vss) {
  vss_ = std::move(vss);
  k::datastore::ConfiguredStorages storages;
  for (const auto& vs : vss_) {
    // The default cluster yields one entry, "default", with ostrel-1, ostrel-2 and ostrel-3. A
    // virtual storage without nodes gets no entry at all.
    for (const auto& node : vs.nodes) storages[vs.name].push_back(node.storage);
  }
  rs_ = k::datastore::NewPostgresRepositoryStore(db_, storages);
}

k::config::Config ClusterTest::RouterConfig() const {
  k::config::Config cfg;
  cfg.virtual_storages = vss_;
  cfg.db = database_.Config();
  cfg.socket_path = dir_.Join("kestrane.sock");
  return cfg;
}

void ClusterTest::StartRouter(const k::config::Config& cfg, bool background) {
  // The old router goes first because RouterConfig names the same socket each time. If the new
  // start fails, router_ stays null and the ASSERT leaves just this function, so callers must
  // check for fatal failures.
  if (router_) router_->Stop();
  router_.reset();
  auto router = Router::Start(Context::Background(), cfg, capture_->Logger(), background);
  ASSERT_TRUE(router) << router.error().Message();
  router_ = std::move(*router);
}

std::string ClusterTest::Address() const { return router_->Addresses().front(); }

std::shared_ptr<rpc::ClientConn> ClusterTest::Dial(const std::string& token) const {
  rpc::DialOptions opts;
  if (!token.empty()) opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(token));
  return *rpc::ClientConn::Dial(Address(), std::move(opts));
}

void ClusterTest::Commit(const std::string& work) {
  const std::string n = std::to_string(++commits_);
  CommitFile(work, "f" + n, n + "\n", n);
}

std::string ClusterBuildTest::Hash() const { return GetParam().substr(0, GetParam().find('-')); }
// "sha256-master" has its first dash at index 6: Hash takes indexes 0 to 5, and Build takes all
// from 7 on, later dashes included.
std::string ClusterBuildTest::Build() const { return GetParam().substr(GetParam().find('-') + 1); }

Context ClusterBuildTest::ClientContext() const {
  // The flag is set explicitly both ways, so a "prev" run doesn't depend on the flag's default.
  return featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, Build() == "master");
}

Error ClusterBuildTest::CreateRepository(const std::string& path, const std::string& storage) {
  CreateRepositoryRequest req;
  req.mutable_repository()->set_storage_name(storage);
  req.mutable_repository()->set_relative_path(path);
  req.set_object_format(Hash() == "sha256" ? OBJECT_FORMAT_SHA256 : OBJECT_FORMAT_SHA1);
  auto resp = NewRepositoryServiceClient(Dial()).CreateRepository(ClientContext(), req);
  return resp ? Error() : resp.error();
}

std::string ClusterBuildTest::Work() {
  const std::string work = dir_.Join("work");
  InitWorkTree(work, Hash());
  Commit(work);
  return work;
}

testhelper::CommandRun ClusterBuildTest::Push(const std::string& work, const std::string& path,
                                              const std::string& flags, const std::string& storage) {
  return testhelper::RunCommand({testhelper::GitPath(), "-C", work, "push", "ssh://router/" + path, "main"},
                                SSHEnv(Address(), storage, path, Build(), flags));
}

}  // namespace ostrel::cli::kestrane::clustertest

// The `kestrane` subcommands that work on the nodes without a running
// router (dial-nodes, list-storages, list-untracked-repositories, pool),
// run as the real program against real servers and a throw-away
// PostgreSQL database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/exec.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/cli/kestrane/clustertest/clustertest.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/ostrel/storage/relational/relational.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/wendex/wendex.h"
#include "internal/wendex/wendextest/fake.h"
#include "internal.ostrel.h"

namespace ostrel::cli::kestrane {
namespace {

namespace fs = std::filesystem;
namespace k = ::ostrel::kestrane;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using clustertest::Kestrane;
using clustertest::WriteConfig;
using testhelper::Outcome;

// Builds addresses that are well formed but have no server, such as "unix:/nonexistent/s1.sock"
// for "s1". Dialling one still succeeds, as the database test at the end relies on; a call over
// the connection is what fails.
k::config::VirtualStorage Unreachable(const std::string& name, const std::vector<std::string>& storages) {
  k::config::VirtualStorage vs{.name = name};
  for (const std::string& storage : storages) {
    vs.nodes.push_back({.storage = storage, .address = "unix:/nonexistent/" + storage + ".sock"});
  }
  return vs;
}

// The report lines of one address, without their "[address]: " prefix.
std::vector<std::string> LinesOf(const std::string& out, const std::string& address) {
  std::vector<std::string> lines;
  // The closing "]: " is part of the prefix, so an address that merely begins with the wanted one
  // does not match: "[x/1]: " does not fit a line that starts with "[x/10]: ".
  const std::string prefix = "[" + address + "]: ";
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    // A last line without a newline runs to the end of the text. The step below then puts the
    // position one past the size, which ends the loop.
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(at, nl - at);
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    at = nl + 1;
  }
  return lines;
}

// The seven lines of a node that passes both checks, in the order they are printed. The virtual
// storage name is fixed, so the test's configuration must call it "vs".
std::vector<std::string> Healthy(const std::string& storage) {
  return {"dialing...",
          "dialed successfully!",
          "checking health...",
          "SUCCESS: node is healthy!",
          "checking consistency...",
          Sprintf("SUCCESS: confirmed Ostrel storage %q in virtual storages [vs] is served", storage),
          "SUCCESS: node configuration is consistent!"};
}

TEST(KestraneDialNodesTest, ReportsEveryAddress) {
  testhelper::TempDir dir;
  k::kestranetest::OstrelNodes nodes({.count = 3, .token = "node-secret"});
  const k::config::VirtualStorage vs = nodes.VirtualStorage("vs");
  // The database settings stay at their defaults: no database is set up for this test.
  const std::string config = WriteConfig(dir, k::config::DB{}, {vs});

  // A time-out of 0 is no time-out of 0: the checks get 10 seconds.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, std::vector<std::string>{"--timeout", "0"}}) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    std::vector<std::string> args = {"--config", config, "dial-nodes"};
    args.insert(args.end(), flags.begin(), flags.end());
    Outcome o = Kestrane(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    size_t lines = 0;
    for (const auto& node : vs.nodes) {
      // Lines are compared per address, so the test does not depend on the order in which the
      // nodes report.
      EXPECT_EQ(LinesOf(o.out, node.address), Healthy(node.storage));
      lines += Healthy(node.storage).size();
    }
    // Three nodes with seven lines each make 21 newlines. The count catches any extra line without
    // a known address, which LinesOf would drop silently.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), lines) << o.out;
  }

  // The configuration still names the stopped node, so its address is dialled like the others.
  nodes[2].Kill();
  Outcome o = Kestrane({"--config", config, "dial-nodes"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(LinesOf(o.out, vs.nodes[0].address), Healthy("ostrel-1"));
  EXPECT_EQ(LinesOf(o.out, vs.nodes[1].address), Healthy("ostrel-2"));
  const std::vector<std::string> stopped = LinesOf(o.out, vs.nodes[2].address);
  // An assertion, because the checks below index up to stopped[3] and would read out of range on a
  // shorter report.
  ASSERT_EQ(stopped.size(), 4u) << o.out;
  // The stopped node still reports a successful dial: the missing server shows only at the first
  // request, the health check.
  EXPECT_EQ(std::vector<std::string>(stopped.begin(), stopped.begin() + 3),
            (std::vector<std::string>{"dialing...", "dialed successfully!", "checking health..."}));
  // Only the start is compared, as the description after it comes from the transport and can vary.
  EXPECT_THAT(stopped[3], StartsWith("ERROR: unable to request health check: rpc error: code = Unavailable desc = "));
  // The error lists the stopped node alone, not the two that passed.
  EXPECT_EQ(o.err, Sprintf("the following nodes are not healthy: %s\n", vs.nodes[2].address));
}

TEST(KestraneListStoragesTest, Table) {
  testhelper::TempDir dir;
  // The nodes need not exist: the subcommand prints the configuration without dialling.
  const std::string config = WriteConfig(
      dir, k::config::DB{}, {Unreachable("first", {"a", "bb-long"}), Unreachable("second-vs", {"c", "d"})});
  // Each column is as wide as its longest cell plus three spaces. "VIRTUAL_STORAGE" has 15
  // characters, so NODE starts at offset 18; "bb-long" has 7, so ADDRESS starts 10 further on.
  // With "second-vs" alone, NODE itself is the longest cell and the step is 7.
  const std::string header = "VIRTUAL_STORAGE   NODE      ADDRESS\n";
  const std::string first =
      "first             a         unix:/nonexistent/a.sock\n"
      "first             bb-long   unix:/nonexistent/bb-long.sock\n";
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, header + first +
               "second-vs         c         unix:/nonexistent/c.sock\n"
               "second-vs         d         unix:/nonexistent/d.sock\n"},
      // The columns fit the rows shown.
      {{"--virtual-storage", "second-vs"},
       "VIRTUAL_STORAGE   NODE   ADDRESS\n"
       "second-vs         c      unix:/nonexistent/c.sock\n"
       "second-vs         d      unix:/nonexistent/d.sock\n"},
      {{"--virtual-storage", "first"}, header + first},
      {{"--virtual-storage", "nope"}, "No virtual storages named nope.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"--config", config, "list-storages"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = Kestrane(args);
    EXPECT_EQ(o.status, 0) << o.err;
    // The exact comparison also proves that an unknown name prints no header, and the status check
    // above that it is no failure.
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

// A bare repository made straight on a server's storage, last modified
// five hours ago.
void MakeRepository(testhelper::OstrelProcess& server, const std::string& rel) {
  // Five hours lies between the two age limits the tests use: too young for the default of six
  // hours, old enough for "1s".
  const std::string path = filepath::Join(server.storage(), rel);
  ASSERT_FALSE(testhelper::InitBareRepo(path)) << rel;
  // Set after the repository is created, because creating its files renews the directory's
  // modification time.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(5));
}

// Records the repository in vs with a replica on each of storages.
void Track(k::wxsql::DB& db, const std::string& vs, const std::string& rel, const std::vector<std::string>& storages) {
  const Context ctx = Context::Background();
  // $2 fills both the relative path and the replica path, so the path on disk is the one recorded.
  // The existence check is given paths found on disk and would otherwise not match.
  ASSERT_TRUE(db.ExecContext(ctx, "INSERT INTO repositories (virtual_storage, relative_path, replica_path) "
                                  "VALUES ($1, $2, $2)",
                             {vs, rel}));
  for (const std::string& storage : storages) {
    // The repository ID is assigned by the first insert, so the row is selected back by name to
    // obtain it. That insert must therefore come first.
    ASSERT_TRUE(db.ExecContext(ctx, "INSERT INTO storage_repositories "
                                    "(repository_id, virtual_storage, relative_path, storage, generation) "
                                    "SELECT repository_id, virtual_storage, relative_path, $3, 0 FROM repositories "
                                    "WHERE virtual_storage = $1 AND relative_path = $2",
                               {vs, rel, storage}));
  }
}

TEST(KestraneListUntrackedRepositoriesTest, ReportsWhatTheDatabaseLacks) {
  testhelper::TempDir dir;
  k::kestranetest::OstrelNodes nodes({.count = 2});
  k::kestranetest::Database database;
  auto db = database.Open();
  const std::string config = WriteConfig(dir, database.Config(), {nodes.VirtualStorage("vs")});
  // Three repositories on two nodes: one tracked and one untracked on ostrel-1, one untracked on
  // ostrel-2. This covers both the filtering within a node and the single header over several
  // nodes.
  MakeRepository(nodes[0], "tracked.git");
  MakeRepository(nodes[0], "untracked-1.git");
  MakeRepository(nodes[1], "group/<a&b>.git");
  Track(*db, "vs", "tracked.git", {"ostrel-1"});

  const std::string header = "The following repositories were found on disk, but missing from the tracking database:\n";
  const std::string one = R"({"relative_path":"untracked-1.git","storage":"ostrel-1","virtual_storage":"vs"})";
  const std::string two = R"({"relative_path":"group/\u003ca\u0026b\u003e.git","storage":"ostrel-2","virtual_storage":"vs"})";
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  // The object of ostrel-1 comes before that of ostrel-2 because the nodes are walked in
  // configuration order. The expected texts end with the delimiter, which is a newline by default.
  const std::vector<Case> cases = {
      {{}, ""},  // younger than six hours
      {{"--older-than", "1s"}, header + one + "\n" + two + "\n"},
      {{"--older-than", "1s", "--delimiter", ","}, header + one + "," + two + ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"--config", config, "list-untracked-repositories"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = Kestrane(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }

  // The same directories are still on disk, and only the database changes. With everything
  // tracked, even the header must be absent.
  Track(*db, "vs", "untracked-1.git", {"ostrel-1"});
  Track(*db, "vs", "group/<a&b>.git", {"ostrel-2"});
  Outcome tracked = Kestrane({"--config", config, "list-untracked-repositories", "--older-than", "1s"});
  EXPECT_EQ(tracked.status, 0) << tracked.err;
  EXPECT_EQ(tracked.out, "");
  EXPECT_EQ(tracked.err, "");
}

TEST(KestraneListUntrackedRepositoriesTest, AnInvalidAddressIsNotDialled) {
  testhelper::TempDir dir;
  k::kestranetest::Database database;
  k::config::VirtualStorage vs = Unreachable("vs", {"s1", "s2"});
  // The bad address comes second, so the run gets past "s1", which has no server either, and stops
  // at the unknown scheme.
  vs.nodes[1].address = "bogus://s2";
  const std::string config = WriteConfig(dir, database.Config(), {vs});
  Outcome o = Kestrane({"--config", config, "list-untracked-repositories"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The message names the storage and address but not the underlying dial error. The prefix "dial
  // nodes: " comes from the action.
  EXPECT_EQ(o.err, "dial nodes: dial with \"s2\" ostrel at \"bogus://s2\"\n");
}

// The pools recorded for each storage, read back over the service.
std::vector<std::string> ListPools(testhelper::OstrelProcess& server) {
  ListPoolMetadataRequest req;
  req.set_storage_name(server.storageName());
  auto stream = InternalOstrelClient(server.conn()).ListPoolMetadata(Context::Background(), req);
  // A non-fatal check, since an assertion that returns cannot be used in a function with a return
  // value; the test below then handles the failed stream.
  EXPECT_TRUE(stream.has_value());
  std::vector<std::string> pools;
  if (!stream) return pools;
  // The stream is read until Recv yields no response.
  for (auto resp = stream->Recv(); resp; resp = stream->Recv()) pools.push_back(resp->pool_disk_path());
  return pools;
}

// A member repository borrowing the objects of the pool at poolRel.
void MakeMember(testhelper::OstrelProcess& server, const std::string& rel, const std::string& poolRel) {
  const std::string path = filepath::Join(server.storage(), rel);
  ASSERT_FALSE(testhelper::InitBareRepo(path)) << rel;
  // Git reads extra object directories from this file, so the line holds the absolute path of the
  // pool's "objects" directory, not of the pool itself. The stream is a temporary: it is flushed
  // and closed at the end of the statement, before the program under test reads the file.
  std::ofstream(path + "/objects/info/alternates") << filepath::Join(server.storage(), poolRel) << "/objects\n";
}

// Records a repository of vs; primary empty for none.
void Record(k::wxsql::DB& db, const std::string& vs, const std::string& rel, const std::string& replica,
            const std::string& primary) {
  // NULLIF turns an empty primary into NULL, so the row counts as having none. The column name is
  // quoted because PRIMARY is a reserved word in SQL.
  ASSERT_TRUE(db.ExecContext(Context::Background(),
                             "INSERT INTO repositories (virtual_storage, relative_path, replica_path, \"primary\") "
                             "VALUES ($1, $2, $3, NULLIF($4, ''))",
                             {vs, rel, replica, primary}));
}

TEST(KestranePoolTest, StoresTheMergedPoolsOnEveryNode) {
  testhelper::TempDir dir;
  wendextest::FakeAPI platform;
  k::kestranetest::OstrelNodes nodes({.count = 3, .wendex_url = platform.URL(), .pool_metadata = true});
  k::kestranetest::Database database;
  auto db = database.Open();
  const std::string config = WriteConfig(dir, database.Config(), {nodes.VirtualStorage("vs")});

  const std::string p1 = "@cluster/pools/11/p1.git", p2 = "@cluster/pools/22/p2.git";
  const std::string m1 = "@cluster/repositories/1/m1.git", m2 = "@cluster/repositories/2/m2.git",
                    m3 = "@cluster/repositories/3/m3.git";
  // ostrel-1 and ostrel-2 are primaries and both hold m2; ostrel-3 is none.
  for (const std::string& pool : {p1, p2}) ASSERT_FALSE(testhelper::InitBareRepo(filepath::Join(nodes[1].storage(), pool)));
  // p1 is on both primaries and p2 on ostrel-2 alone, so the results for p1 have to be merged from
  // two scans.
  ASSERT_FALSE(testhelper::InitBareRepo(filepath::Join(nodes[0].storage(), p1)));
  MakeMember(nodes[0], m1, p1);
  MakeMember(nodes[0], m2, p1);
  MakeMember(nodes[1], m2, p1);
  MakeMember(nodes[1], m3, p2);
  // With no recorded relative path to translate to, this member is expected below under its path
  // on disk.
  MakeMember(nodes[1], "loose.git", p2);  // not in the database

  // The same replica paths in another virtual storage, recorded before and
  // after this one's, must not lend their relative paths.
  Record(*db, "other", "@pools/wrong.git", p1, "");
  Record(*db, "vs", "@pools/p1.git", p1, "ostrel-1");
  Record(*db, "vs", "@hashed/m1.git", m1, "ostrel-1");
  // The replica is on ostrel-1 too, but its recorded primary is ostrel-2. It must still end up
  // once in p1.
  Record(*db, "vs", "@hashed/m2.git", m2, "ostrel-2");
  Record(*db, "vs", "@pools/p2.git", p2, "ostrel-2");
  Record(*db, "vs", "@hashed/m3.git", m3, "ostrel-2");
  Record(*db, "other", "@hashed/wrong.git", m1, "");

  // The pools go to the platform in the order the scans finished.
  const std::string answer = R"({"@pools/p1":[{"relative_path":"@hashed/m1.git","public":true}]})";
  // The order of the pools is part of the query string, and either scan may finish first, so both
  // orders get the same answer. The pool names are sent without their ".git" suffix.
  for (const auto& order : {std::vector<std::string>{"@pools/p1", "@pools/p2"},
                            std::vector<std::string>{"@pools/p2", "@pools/p1"}}) {
    platform.Set("/api/v1/internal/ostrel/object_pool_members?" + wendex::ObjectPoolMembersQuery(order, "vs", true),
                 {.body = answer});
  }

  // A primary down fails the run, naming it; nothing is stored.
  nodes[1].Kill();
  Outcome down = Kestrane({"--config", config, "pool"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_THAT(down.err, StartsWith("scan primaries for \"vs\": scan ostrel-2: "));
  // The two running nodes are asked directly. Empty lists show that storing starts only once the
  // scans have succeeded, even for pools already found on ostrel-1.
  EXPECT_THAT(ListPools(nodes[0]), IsEmpty());
  EXPECT_THAT(ListPools(nodes[2]), IsEmpty());
  // The second run needs ostrel-2 back, both to scan it and to store on it.
  nodes[1].Restart();

  Outcome o = Kestrane({"--config", config, "pool"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Five member directories were made, but m2 lies on two nodes and counts once: m1, m2, m3 and
  // loose.git make 4. The metadata goes to 3 nodes although two were scanned.
  EXPECT_EQ(o.out,
            "found 4 unique pool members in virtual storage \"vs\"\n"
            "stored pool metadata for virtual storage \"vs\" on 3 nodes\n");
  EXPECT_EQ(o.err, "");
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    // ostrel-3 holds no pool on disk and still gets both records.
    EXPECT_THAT(ListPools(nodes[i]), UnorderedElementsAre("@pools/p1.git", "@pools/p2.git"));
    // The listing above yields only pool paths, so the members and the upstream are read from the
    // node's SQLite file itself.
    auto store = relational::NewSQLitePoolStore(nodes.PoolMetadataPath(i));
    ASSERT_TRUE(store) << store.error().Message();
    auto pool1 = (*store)->GetPoolByDiskPath(Context::Background(), nodes[i].storageName(), "@pools/p1.git");
    // Two checks, because the lookup can fail or can succeed without finding a pool, and the lines
    // below dereference both levels.
    ASSERT_TRUE(pool1 && pool1->has_value());
    // m2 appears once although two scans found it. The names are the relative paths recorded for
    // "vs"; a lookup by replica path alone could have returned "@hashed/wrong.git" for m1.
    EXPECT_THAT((*pool1)->Members, UnorderedElementsAre("@hashed/m1.git", "@hashed/m2.git"));
    EXPECT_EQ((*pool1)->Upstream, "@hashed/m1.git");
    auto pool2 = (*store)->GetPoolByDiskPath(Context::Background(), nodes[i].storageName(), "@pools/p2.git");
    ASSERT_TRUE(pool2 && pool2->has_value());
    EXPECT_THAT((*pool2)->Members, UnorderedElementsAre("@hashed/m3.git", "loose.git"));
    // p2 was missing from the platform's answer, so its record is stored with an empty upstream.
    EXPECT_EQ((*pool2)->Upstream, "");
  }
}

TEST(KestranePoolTest, NoPrimaryRecordedContactsNoNode) {
  testhelper::TempDir dir;
  k::kestranetest::Database database;
  auto db = database.Open();
  // The virtual storage has a repository but no primary, so there is no node to scan.
  Record(*db, "vs", "a.git", "a.git", "");
  // Unreachable nodes: a call to any would fail the run.
  const std::string config = WriteConfig(dir, database.Config(), {Unreachable("vs", {"s1", "s2"})});
  Outcome o = Kestrane({"--config", config, "pool"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Finding nothing is a success: the count is still printed, followed by a line saying that the
  // storing step is skipped.
  EXPECT_EQ(o.out,
            "found 0 unique pool members in virtual storage \"vs\"\n"
            "no pool members found on virtual storage \"vs\", nothing to store\n");
  EXPECT_EQ(o.err, "");
}

TEST(KestraneNodeSubcommandsTest, DatabaseUnreachable) {
  testhelper::TempDir dir;
  k::config::DB db;
  db.host = dir.Join("no-server");  // a socket directory without a server
  db.port = 5432;
  db.user = "nobody";
  db.dbname = "nothing";
  // The node has no server either, but dialling it succeeds, so list-untracked-repositories gets
  // as far as the database and reports that failure instead.
  const std::string config = WriteConfig(dir, db, {Unreachable("vs", {"s1"})});
  struct Case {
    std::string subcommand;
    std::string prefix;
  };
  // Each subcommand puts its own context before the database error. Only this prefix is compared,
  // as the text after it describes the failed connection.
  for (const Case& c : {Case{"list-untracked-repositories", "connect to database: "},
                        Case{"pool", "open database: sql open: "}}) {
    SCOPED_TRACE(c.subcommand);
    Outcome o = Kestrane({"--config", config, c.subcommand});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith(c.prefix));
  }
}

}  // namespace
}  // namespace ostrel::cli::kestrane

// track-repository, track-repositories, remove-repository and
// set-replication-factor, run as the real `kestrane` program against three
// real servers, a throw-away PostgreSQL database and, where the command
// calls one or leaves jobs queued, a running router. The repositories are
// made with Git straight on a server's disk, so that the database does not
// know them at first.
#include "internal/cli/kestrane/repositories.h"

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/cli/kestrane/clustertest/clustertest.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::cli::kestrane {
namespace {

namespace k = ::ostrel::kestrane;
using ::testing::MatchesRegex;
using clustertest::Kestrane;
using clustertest::kNodeToken;
using testhelper::GitOutput;
using testhelper::Outcome;

// Gives each test three servers under the virtual storage "vs" and a configuration file in
// config_. A test puts repositories on disk with Create, runs the program with config_, and then
// compares the complete state through Repositories, Jobs, Refs and Untracked, so that an
// unexpected extra row or job fails it as well. Tests that need other settings replace config_
// before their first run. serving_ is set only while a `kestrane serve` process belongs to the
// test.
class RepositoriesTest : public clustertest::ClusterTest {
 protected:
  void SetUp() override {
    StartCluster({.count = 3, .virtual_storage = "vs"});
    // Factor 0 stands for no default factor; tests of assignments write a configuration of their
    // own.
    config_ = WriteConfig(0);
  }
  void TearDown() override {
    // A failed assertion can end a test before it stops its router. The process has to go before
    // the base class takes the cluster down.
    if (serving_) (void)StopServing();
    ClusterTest::TearDown();
  }

  // The configuration of the virtual storage "vs" of the three servers.
  k::config::Config Config(int64_t factor) const {
    // Shared by the written file and by StartRouter, so the program and the router are set up for
    // the same storages and database.
    k::config::Config cfg = RouterConfig();
    cfg.virtual_storages[0].default_replication_factor = factor;
    return cfg;
  }
  // With top-level keys first and further tables last.
  std::string WriteConfig(int64_t factor, const std::string& top = "", const std::string& tables = "") const {
    const k::config::Config cfg = Config(factor);
    // In TOML a key that follows a table header belongs to that table. Keys in top therefore have
    // to come before the database and storage tables, and a table such as [failover] after them.
    const std::string toml = top + Sprintf("socket_path = %q\n", cfg.socket_path) + clustertest::DatabaseTOML(cfg.db) +
                             clustertest::VirtualStorageTOML(cfg.virtual_storages[0],
                                                             Sprintf("default_replication_factor = %d\n", factor));
    // The counter keeps the names apart: a test that writes a second configuration with factor 2
    // gets config-2-2.toml beside config-0-1.toml.
    return dir_.Write(Sprintf("config-%d-%d.toml", factor, ++configs_), toml + tables);
  }

  // Without background tasks, queued jobs stay in the queue, so that a test can compare them
  // before and after a command.
  void StartRouter() { ClusterTest::StartRouter(Config(0), /*background=*/false); }

  // The real `kestrane serve` on the configuration, with all its background
  // tasks.
  void StartServing() {
    serving_ = std::make_unique<exec::Cmd>(Context(),
                                           std::vector<std::string>{KESTRANE_BINARY, "-config", config_, "serve"});
    // Both streams end in one buffer, which the tests print when an expectation about the router
    // fails.
    serving_->Stdout = &served_;
    serving_->Stderr = &served_;
    ASSERT_FALSE(serving_->Start());
  }
  // Its exit status after TERM.
  int StopServing() {
    EXPECT_FALSE(serving_->Signal(SIGTERM));
    (void)serving_->Wait();
    // A process without a recorded state yields -1, which no test takes for a clean exit.
    const int status = serving_->State() ? serving_->State()->ExitCode() : -1;
    // Tells TearDown that nothing is left to stop.
    serving_.reset();
    return status;
  }

  // A repository of one commit at path on server i (0-based), in the given
  // object format, old enough to be listed as untracked.
  void Create(size_t i, const std::string& path, const std::string& format = "sha1") {
    // Numbered, so that several repositories in one test get separate work trees.
    const std::string work = dir_.Join("work-" + std::to_string(++works_));
    clustertest::InitWorkTree(work, format);
    clustertest::CommitFile(work, "a.txt", "a\n", "a");
    // The bare clone takes over the object format of the work tree, which is how format reaches
    // the server's disk.
    GitOutput({"clone", "--quiet", "--bare", work, Disk(i, path)});
    Age(path);
  }
  // Every replica of path made an hour old, so that the listing of
  // untracked repositories, which passes over younger ones, sees them all.
  void Age(const std::string& path) {
    for (size_t i = 0; i < 3; ++i) {
      // A replica may be missing on some servers, and setting the time of an absent path would
      // throw.
      if (!OnDisk(i, path)) continue;
      std::filesystem::last_write_time(Disk(i, path),
                                       std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
  }
  // What `kestrane list-untracked-repositories` prints of repositories
  // older than a second.
  std::string Untracked() {
    // A clone made just before could be younger than the one-second threshold and be passed over.
    // Create and the tests call Age first to rule that out.
    Outcome o = Kestrane({"--config", config_, "list-untracked-repositories", "--older-than", "1s"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    return o.out;
  }
  // The heading is printed only with entries below it. For an empty listing the tests compare with
  // an empty string instead.
  static std::string UntrackedLines(const std::vector<std::string>& lines) {
    std::string out = "The following repositories were found on disk, but missing from the tracking database:\n";
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
  // Indexes count from 0 and storage names from 1: index 0 is the disk of "ostrel-1".
  std::string Disk(size_t i, const std::string& path) { return (*nodes_)[i].storage() + "/" + path; }
  bool OnDisk(size_t i, const std::string& path) { return access(Disk(i, path).c_str(), F_OK) == 0; }
  // The references of the replica on server i; empty when there is none.
  std::string Refs(size_t i, const std::string& path) {
    // Two missing replicas compare as equal, so a test has to check that the source's references
    // are not empty before it compares the others with them.
    if (!OnDisk(i, path)) return "";
    return GitOutput({"-C", Disk(i, path), "for-each-ref", "--format=%(objectname) %(refname)"});
  }

  // Returns the single column of each row as one line. Values are scanned into strings, which is
  // why the callers cast counts to text.
  std::string Query(const std::string& query, const k::wxsql::Args& args = {}) {
    auto rows = db_->QueryContext(Context(), query, args);
    // The message is built only when the expectation fails, so error() is not asked of a
    // successful result. The check does not end the function, hence the second look at rows in the
    // loop.
    EXPECT_TRUE(rows) << query << ": " << rows.error().Message();
    std::string out;
    while (rows && rows->Next()) {
      std::string value;
      EXPECT_FALSE(rows->Scan(&value));
      out += value + "\n";
    }
    return out;
  }
  void Exec(const std::string& query, const k::wxsql::Args& args = {}) {
    auto res = db_->ExecContext(Context(), query, args);
    // Ends this helper only: the calling test goes on after a failed statement, with the failure
    // recorded.
    ASSERT_TRUE(res) << query << ": " << res.error().Message();
  }
  // "<relative path> <replica path> <primary>" per recorded repository.
  std::string Repositories() {
    // In SQL, joining a NULL to a string gives NULL for the whole row, so a repository without a
    // primary is shown with "-" instead.
    return Query("SELECT relative_path || ' ' || replica_path || ' ' || COALESCE(\"primary\", '-') "
                 "FROM repositories ORDER BY relative_path");
  }
  // "<relative path> <source> -> <target> <state>" per queued job.
  std::string Jobs() {
    // Sorted by ID, so jobs appear in the order in which they were queued and the expected strings
    // can be fixed.
    return Query("SELECT (job->>'relative_path') || ' ' || (job->>'source_node_storage') || ' -> ' || "
                 "(job->>'target_node_storage') || ' ' || state FROM replication_queue ORDER BY id");
  }

  // Builds the arguments without running them. An empty authoritative storage leaves the flag out
  // altogether, which is different from passing an empty value; extra flags go last.
  std::vector<std::string> Track(const std::string& path, const std::string& replica, const std::string& authoritative,
                                 std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--config", config_, "track-repository", "--virtual-storage", "vs",
                                     "--relative-path", path, "--replica-path", replica};
    if (!authoritative.empty()) {
      args.push_back("--authoritative-storage");
      args.push_back(authoritative);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string config_;
  StringWriter served_;  // outlives the process writing into it
  std::unique_ptr<exec::Cmd> serving_;
  int works_ = 0;
  // Mutable because WriteConfig is const and still has to number its files.
  mutable int configs_ = 0;
};

// Immediate replication from start to end: one replica on ostrel-1, unknown to the database,
// becomes a record with equal replicas on all three servers and no queued job.
TEST_F(RepositoriesTest, TrackRepositoryReplicatesAtOnce) {
  Create(0, "@hashed/a.git");
  ASSERT_EQ(Repositories(), "");
  // An untracked repository is listed by its path on disk, since no other name for it is recorded
  // yet.
  EXPECT_EQ(Untracked(),
            UntrackedLines({R"({"relative_path":"@hashed/a.git","storage":"ostrel-1","virtual_storage":"vs"})"}));
  // The relative path differs from the replica path on purpose: with equal ones, a mix-up of the
  // two would go unnoticed.
  Outcome o = Kestrane(Track("a.git", "@hashed/a.git", "ostrel-1", {"--replicate-immediately"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Finished adding new repository to be tracked in kestrane database.\n"
            "Finished replicating repository to \"ostrel-2\".\n"
            "Finished replicating repository to \"ostrel-3\".\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(Repositories(), "a.git @hashed/a.git ostrel-1\n");
  // Without a default factor no assignments are stored.
  EXPECT_EQ(Query("SELECT storage FROM repository_assignments"), "");
  // The copying is over when the command returns, so nothing may be left for a worker.
  EXPECT_EQ(Jobs(), "");
  const std::string refs = Refs(0, "@hashed/a.git");
  // Guards the comparisons below, which would also hold if all the replicas were missing.
  ASSERT_NE(refs, "");
  EXPECT_EQ(Refs(1, "@hashed/a.git"), refs);
  EXPECT_EQ(Refs(2, "@hashed/a.git"), refs);
  // Every replica is on record.
  Age("@hashed/a.git");
  EXPECT_EQ(Untracked(), "");

  // Tracking it again goes on only from the recorded primary with the
  // recorded replica path.
  Create(1, "@hashed/b.git");
  // Both replica paths exist on ostrel-2, a.git through the replication above and b.git through
  // Create. The refusals therefore come from the recorded data and not from a missing replica. The
  // second case differs in both respects and has to name both.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {Track("a.git", "@hashed/a.git", "ostrel-2"), "its primary is \"ostrel-1\", not \"ostrel-2\""},
      {Track("a.git", "@hashed/b.git", "ostrel-2"),
       "its replica path is \"@hashed/a.git\", not \"@hashed/b.git\" and its primary is \"ostrel-1\", not "
       "\"ostrel-2\""},
  };
  for (const auto& [args, difference] : refused) {
    Outcome again = Kestrane(args);
    EXPECT_EQ(again.status, 1);
    // The notice goes to the output before the recorded values are compared, so a refused run
    // prints it too.
    EXPECT_EQ(again.out, "repository is already tracked in kestrane database\n");
    EXPECT_EQ(again.err,
              "attempting to track repository in kestrane database: repository is tracked differently: " +
                  difference + "\n");
  }
  // A refused run may neither alter the record nor queue a job.
  EXPECT_EQ(Repositories(), "a.git @hashed/a.git ostrel-1\n");
  EXPECT_EQ(Jobs(), "");
}

// Queued jobs, done later by a running router's replication workers; a
// second run finds them queued.
TEST_F(RepositoriesTest, TrackRepositoryQueuesJobs) {
  // Made with sha256, so that queued replication is covered for that object format, while the test
  // of immediate replication uses sha1.
  Create(0, "@hashed/s.git", "sha256");
  EXPECT_EQ(Untracked(),
            UntrackedLines({R"({"relative_path":"@hashed/s.git","storage":"ostrel-1","virtual_storage":"vs"})"}));
  Outcome o = Kestrane(Track("s.git", "@hashed/s.git", "ostrel-1"));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Finished adding new repository to be tracked in kestrane database.\n"
            "Added replication job to replicate repository to \"ostrel-2\".\n"
            "Added replication job to replicate repository to \"ostrel-3\".\n");
  // One job for each secondary, both from the authoritative storage; none targets ostrel-1 itself.
  EXPECT_EQ(Jobs(), "s.git ostrel-1 -> ostrel-2 ready\ns.git ostrel-1 -> ostrel-3 ready\n");
  // One correlation ID for the request's jobs.
  EXPECT_EQ(Query("SELECT count(DISTINCT meta->>'correlation_id')::text FROM replication_queue"), "1\n");
  // Queuing alone copies nothing: the second server has no replica until a worker runs the job.
  EXPECT_FALSE(OnDisk(1, "@hashed/s.git"));
  EXPECT_EQ(Untracked(), "");

  // An identical request counts as success, with status 0. It stops at the first job that already
  // exists: the output names ostrel-2 and has no line for ostrel-3.
  Outcome again = Kestrane(Track("s.git", "@hashed/s.git", "ostrel-1"));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "repository is already tracked in kestrane database\n"
            "Finished adding new repository to be tracked in kestrane database.\n"
            // The event asked for has no state yet.
            "replication event queue already has similar entry: replication event \"\" -> \"vs\" -> "
            "\"ostrel-2\" -> \"s.git\" already exists.\n");
  // Still two jobs: the second run has added no duplicates.
  EXPECT_EQ(Jobs(), "s.git ostrel-1 -> ostrel-2 ready\ns.git ostrel-1 -> ostrel-3 ready\n");

  // `kestrane serve` carries the jobs out.
  StartServing();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Finished jobs leave the queue, so an empty queue means that both are done. The limit of a
  // minute turns a stuck worker into a failed test instead of an endless one.
  while (Jobs() != "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stopped before the checks, so that served_ holds the router's whole output when a message
  // prints it.
  EXPECT_EQ(StopServing(), 0) << served_.str();
  EXPECT_EQ(Jobs(), "");
  const std::string refs = Refs(0, "@hashed/s.git");
  ASSERT_NE(refs, "");
  EXPECT_EQ(Refs(1, "@hashed/s.git"), refs);
  EXPECT_EQ(Refs(2, "@hashed/s.git"), refs);
  // The replicas the router has just made are new, and the listing would skip them even if they
  // were untracked.
  Age("@hashed/s.git");
  EXPECT_EQ(Untracked(), "") << served_.str();
}

// Factor 2 on three nodes means the primary and one of the two others. Which one is not fixed, so
// the test reads it from the output and then expects the same node in the queue and in the
// assignments.
TEST_F(RepositoriesTest, TrackRepositoryWithDefaultFactor) {
  config_ = WriteConfig(2);
  Create(0, "f.git");
  Outcome o = Kestrane(Track("f.git", "f.git", "ostrel-1"));
  EXPECT_EQ(o.status, 0) << o.err;
  // The expression has to match the whole output, so a second "Added replication job" line would
  // fail it.
  EXPECT_THAT(o.out, MatchesRegex("Finished adding new repository to be tracked in kestrane database.\n"
                                  "Added replication job to replicate repository to \"ostrel-[23]\".\n"));
  // The match above leaves two possibilities, so a name other than "ostrel-2" is "ostrel-3".
  const std::string target = o.out.find("\"ostrel-2\"") != std::string::npos ? "ostrel-2" : "ostrel-3";
  EXPECT_EQ(Jobs(), "f.git ostrel-1 -> " + target + " ready\n");
  EXPECT_EQ(Query("SELECT storage FROM repository_assignments ORDER BY storage"), "ostrel-1\n" + target + "\n");
}

// Under a legacy election the primary is the virtual storage's recorded
// one, and there are no secondaries.
TEST_F(RepositoriesTest, TrackRepositoryUnderLegacyElection) {
  // The first text belongs to the top level of the file; the second opens a table and therefore
  // goes to its end.
  config_ = WriteConfig(0,
                        "i_understand_my_election_strategy_is_unsupported_and_will_be_removed_without_warning = "
                        "true\n",
                        "[failover]\nelection_strategy = \"sql\"\n");
  // Placed on the second server because ostrel-2 is entered as the primary further down.
  Create(1, "l.git");
  // The authoritative storage may be left out here, while TrackRepositoryRefusals shows that it is
  // required with the default configuration.
  Outcome o = Kestrane(Track("l.git", "l.git", ""));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "attempting to track repository in kestrane database: no primaries found\n");
  // Takes the place of an election: the row names ostrel-2 as primary of the whole virtual
  // storage, and the same command then succeeds.
  Exec("INSERT INTO shard_primaries (shard_name, node_name, elected_by_kestrane, elected_at) "
       "VALUES ('vs', 'ostrel-2', 'k', now())");
  o = Kestrane(Track("l.git", "l.git", ""));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Finished adding new repository to be tracked in kestrane database.\n");
  // The repository's own primary stays NULL, shown as "-". The node that holds the replica is
  // found in storage_repositories instead.
  EXPECT_EQ(Repositories(), "l.git l.git -\n");
  EXPECT_EQ(Query("SELECT storage FROM storage_repositories"), "ostrel-2\n");
  EXPECT_EQ(Jobs(), "");
}

// Each refusal has to end with status 1 and its exact message, and leave the records and the queue
// as they were before the table of cases.
TEST_F(RepositoriesTest, TrackRepositoryRefusals) {
  Create(0, "taken.git");
  ASSERT_EQ(Kestrane(Track("taken.git", "taken.git", "ostrel-1")).status, 0);
  // Taken after taken.git has been tracked, so the comparisons at the end cover a database that
  // holds something to damage.
  const std::string untouched = Repositories();
  const std::string jobs = Jobs();
  // Exists on disk but is not tracked, so a request for it is not refused merely because there is
  // no replica.
  Create(0, "other.git");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no authoritative storage", Track("other.git", "other.git", ""), "",
       "Required flag \"authoritative-storage\" not set\n"},
      {"nothing on disk", Track("none.git", "none.git", "ostrel-1"), "",
       "attempting to track repository in kestrane database: authoritative repository does not exist\n"},
      {"unknown node", Track("other.git", "other.git", "ostrel-9"), "",
       "attempting to track repository in kestrane database: node \"ostrel-9\" not found\n"},
      {"replica path of another repository", Track("other.git", "taken.git", "ostrel-1"), "",
       "attempting to track repository in kestrane database: replica path \"taken.git\" is used by repository "
       "\"taken.git\"\n"},
      {"absolute", Track("other.git", "/other.git", "ostrel-1"), "", "replica path \"/other.git\" is absolute\n"},
      {"parent", Track("../other.git", "other.git", "ostrel-1"), "", "relative path \"../other.git\" holds \"..\"\n"},
      {"not clean", Track("other.git", "./other.git", "ostrel-1"), "",
       "replica path \"./other.git\" is not in its cleaned form \"other.git\"\n"},
      {"line feed", Track("other\n.git", "other.git", "ostrel-1"), "",
       "relative path \"other\\n.git\" holds a NUL or a line feed\n"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the expectations are shared by all of them.
    SCOPED_TRACE(c.name);
    Outcome o = Kestrane(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // Compared once after all cases: one wrongly accepted request would add a record or a job.
  EXPECT_EQ(Repositories(), untouched);
  EXPECT_EQ(Jobs(), jobs);
  EXPECT_EQ(Query("SELECT relative_path FROM repositories"), "taken.git\n");
  // A node that refuses the question holds no replica.
  auto text = os::ReadFile(config_);
  ASSERT_TRUE(text);
  // Each pass replaces the first token still found, until none is left. The size of the array
  // includes its closing NUL, hence the 1 taken off.
  for (size_t at; (at = text->find(kNodeToken)) != std::string::npos;) text->replace(at, sizeof(kNodeToken) - 1, "wrong");
  config_ = dir_.Write("wrong-token.toml", *text);
  Outcome o = Kestrane(Track("other.git", "other.git", "ostrel-1"));
  EXPECT_EQ(o.status, 1);
  // Unlike a missing replica or an unknown node, a failed call leaves a line in the output, and
  // this is how the two kinds of refusal can be told apart.
  EXPECT_EQ(o.out, "checking if repository exists \"ostrel-1\", \"other.git\"\n");
  EXPECT_EQ(o.err, "attempting to track repository in kestrane database: authoritative repository does not exist\n");
  EXPECT_EQ(Repositories(), untouched);
}

// The input checks of track-repositories, all reported at once, and a
// valid file.
TEST_F(RepositoriesTest, TrackRepositoriesValidatesEveryLine) {
  Create(0, "@r/one.git");
  Create(0, "@r/two.git", "sha256");
  Create(0, "taken.git");
  ASSERT_EQ(Kestrane(Track("taken.git", "taken.git", "ostrel-1")).status, 0);
  // Tracking taken.git has queued jobs. With the queue emptied, a job found after the rejected
  // input could only come from that input.
  Exec("DELETE FROM replication_queue");
  // Writes one input line. Quoting with %q gives valid JSON strings here because the values are
  // plain ASCII.
  auto line = [](const std::string& path, const std::string& replica, const std::string& storage = "ostrel-1",
                 const std::string& vs = "vs") {
    return Sprintf(R"({"relative_path":%q,"replica_path":%q,"virtual_storage":%q,"authoritative_storage":%q})", path,
                   replica, vs, storage);
  };
  // The replica path alone has the full permitted length, so the keys and the other values push
  // the line over the limit.
  const std::string overlong = line("long.git", std::string(maxInputLine, 'x'));
  const std::string bad = dir_.Write(
      "bad.jsonl",
      line("one.git", "@r/one.git") + "\n" +                                          // 1
          overlong + "\n" +                                                           // 2
          line("one.git", "@r/one.git") + "\r\n" +                                    // 3
          "not json\n" +                                                              // 4
          line("one.git", "@r/one.git") + "\n" +                                      // 5
          R"({"relative_path":"","replica_path":"","virtual_storage":"","authoritative_storage":""})" "\n" +  // 6
          "\n" +                                                                      // 7
          line("x.git", "taken.git") + "\n" +                                         // 8
          line("y.git", "@r/one.git") + "\n" +                                        // 9
          line("missing.git", "@r/missing.git") + "\n" +                              // 10
          line("elsewhere.git", "@r/one.git", "ostrel-1", "nope") + "\n" +            // 11
          line("taken.git", "taken.git") + "\n" +                                     // 12
          line("two.git", "@r/../two.git") + "\n" +                                   // 13
          R"({"Relative_Path":"case.git","replica_path":7})");                        // 14
  Outcome o = Kestrane({"--config", config_, "track-repositories", "--input-path", bad});
  EXPECT_EQ(o.status, 1);
  const std::string q = Sprintf("%q", bad);
  EXPECT_EQ(o.out,
            "Validating repository information in " + q + "\n" +
                "Found 13 invalid request(s) in " + q + ":\n"
                "  line 2, relative_path: \"\", replica_path: \"\"\n"
                "    line longer than 65536 bytes\n"
                "  line 3, relative_path: \"one.git\", replica_path: \"@r/one.git\"\n"
                "    duplicate entries for relative_path, line [1 3 5]\n"
                "  line 4, relative_path: \"\", replica_path: \"\"\n"
                "    invalid JSON: parse error at line 1, column 2: syntax error while parsing value - invalid "
                "literal; last read: 'no'\n"
                "  line 5, relative_path: \"one.git\", replica_path: \"@r/one.git\"\n"
                "    duplicate entries for relative_path, line [1 3 5]\n"
                "  line 6, relative_path: \"\", replica_path: \"\"\n"
                "    \"relative-path\" is a required parameter\n"
                "    \"replica-path\" is a required parameter\n"
                "    \"virtual-storage\" is a required parameter\n"
                "    \"authoritative-storage\" is a required parameter\n"
                "  line 7, relative_path: \"\", replica_path: \"\"\n"
                "    invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected "
                "end of input; expected '[', '{', or a literal\n"
                "  line 8, relative_path: \"x.git\", replica_path: \"taken.git\"\n"
                "    replica path \"taken.git\" is used by repository \"taken.git\"\n"
                "  line 9, relative_path: \"y.git\", replica_path: \"@r/one.git\"\n"
                "    replica path \"@r/one.git\" is used by repository \"one.git\"\n"
                "  line 10, relative_path: \"missing.git\", replica_path: \"@r/missing.git\"\n"
                "    not a valid git repository\n"
                "  line 11, relative_path: \"elsewhere.git\", replica_path: \"@r/one.git\"\n"
                "    checking repository on disk: virtual storage \"nope\" not found\n"
                "  line 12, relative_path: \"taken.git\", replica_path: \"taken.git\"\n"
                "    repository is already tracked by Kestrane\n"
                "  line 13, relative_path: \"two.git\", replica_path: \"@r/../two.git\"\n"
                "    replica path \"@r/../two.git\" holds \"..\"\n"
                "  line 14, relative_path: \"\", replica_path: \"\"\n"
                "    cannot decode a JSON number into the string \"replica_path\"\n");
  // The details go to the output and only the verdict goes to the error stream.
  EXPECT_EQ(o.err, "invalid entries found, aborting\n");
  EXPECT_EQ(Repositories(), "taken.git taken.git ostrel-1\n");
  EXPECT_EQ(Jobs(), "");

  // An input without a single line is an error and not an empty success.
  const std::string empty = dir_.Write("empty.jsonl", "");
  o = Kestrane({"--config", config_, "track-repositories", "--input-path", empty});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, Sprintf("Validating repository information in %q\n", empty));
  EXPECT_EQ(o.err, Sprintf("no repository information found in %q\n", empty));

  o = Kestrane({"--config", config_, "track-repositories", "--input-path", dir_.Join("absent.jsonl")});
  EXPECT_EQ(o.status, 1);
  // The directory of the test differs between runs, so only the end of the path is fixed.
  EXPECT_THAT(o.err, MatchesRegex("open input: open .*/absent.jsonl: No such file or directory\n"));

  // CRLF endings, keys in another case and a last line without a line
  // feed.
  const std::string good = dir_.Write(
      "good.jsonl", line("one.git", "@r/one.git") + "\r\n" +
                        R"({"RELATIVE_PATH":"two.git","Replica_Path":"@r/two.git","virtual_storage":"vs",)"
                        R"("authoritative_storage":"ostrel-1","other":1})");
  // Both repositories are tracked in the order of the input, the first one completely before the
  // second, as the order of the output lines shows.
  o = Kestrane({"--config", config_, "track-repositories", "--input-path", good, "--replicate-immediately"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, Sprintf("Validating repository information in %q\n", good) +
                       "All repository details are correctly formatted\n"
                       "Tracking 2 repositories in Kestrane DB...\n"
                       "Finished adding new repository to be tracked in kestrane database.\n"
                       "Finished replicating repository to \"ostrel-2\".\n"
                       "Finished replicating repository to \"ostrel-3\".\n"
                       "Finished adding new repository to be tracked in kestrane database.\n"
                       "Finished replicating repository to \"ostrel-2\".\n"
                       "Finished replicating repository to \"ostrel-3\".\n");
  // Three records, sorted by relative path: taken.git from the preparation stands between the two
  // new ones.
  EXPECT_EQ(Repositories(), "one.git @r/one.git ostrel-1\ntaken.git taken.git ostrel-1\ntwo.git @r/two.git ostrel-1\n");
  for (const char* path : {"@r/one.git", "@r/two.git"}) {
    // Compares the third server, the last to be replicated to, with the source, once for sha1 and
    // once for sha256.
    EXPECT_EQ(Refs(2, path), Refs(0, path)) << path;
  }
}

// Tests the line reader on its own, without a cluster: line endings, the last line and the length
// limit.
TEST(InputLinesTest, Lines) {
  // As long as the reader's buffer, 64 * 1024 = 65536 bytes. The line ending of such a line does
  // not fit into the same filling, so these cases also cross a refill.
  const std::string longest(maxInputLine, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // "!" marks one too long
  };
  // The limit counts neither CR nor LF: 65536 characters with CRLF pass, while one more "x" makes
  // the line too long. Reading then goes on behind its line feed, as the "y" shows. In "a\r\n\n\r"
  // the last line is a lone CR, which is dropped and leaves an empty line; the CR in "a\rb" stands
  // inside the line and is kept.
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\n\n\r", {"a", "", ""}},
      {"a\rb\n", {"a\rb"}},
      {longest + "\r\n" + longest + "\n", {longest, longest}},
      {longest + "x\ny", {"!", "y"}},
      {longest + "x\r\n", {"!"}},
  };
  for (const Case& c : cases) {
    // Cut short, as some inputs are longer than 65536 characters.
    SCOPED_TRACE(c.input.substr(0, 20));
    StringReader in(c.input);
    inputLines lines(in);
    std::vector<std::string> got;
    for (;;) {
      auto next = lines.Next();
      ASSERT_TRUE(next) << next.error().Message();
      // A successful result without a line is the end of the input; an empty line would still be a
      // value.
      if (!*next) break;
      got.push_back((*next)->tooLong ? "!" : (*next)->text);
      // Holds for lines marked too long as well: the part that is kept may not exceed the limit.
      EXPECT_LE((*next)->text.size(), maxInputLine);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// Removes one of two like repositories through the router and the other from the database alone.
// Until its own turn, kept.git shows that a removal touches nothing but the repository named.
TEST_F(RepositoriesTest, RemoveRepository) {
  Create(0, "@r/gone.git");
  Create(0, "@r/kept.git");
  ASSERT_EQ(Kestrane(Track("gone.git", "@r/gone.git", "ostrel-1", {"--replicate-immediately"})).status, 0);
  ASSERT_EQ(Kestrane(Track("kept.git", "@r/kept.git", "ostrel-1", {"--replicate-immediately"})).status, 0);
  // Jobs of both repositories are waiting.
  ASSERT_EQ(Kestrane(Track("gone.git", "@r/gone.git", "ostrel-1")).status, 0);
  // After the immediate replication this second request finds replicas everywhere and merely
  // queues jobs, so both the disks and the queue have something to remove.
  ASSERT_EQ(Kestrane(Track("kept.git", "@r/kept.git", "ostrel-1")).status, 0);
  const std::string keptJobs = "kept.git ostrel-1 -> ostrel-2 ready\nkept.git ostrel-1 -> ostrel-3 ready\n";
  const std::string allJobs = "gone.git ostrel-1 -> ostrel-2 ready\ngone.git ostrel-1 -> ostrel-3 ready\n" + keptJobs;
  ASSERT_EQ(Jobs(), allJobs);

  auto remove = [this](const std::string& path, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"--config", config_, "remove-repository", "--virtual-storage", "vs",
                                      "--relative-path", path};
    args.insert(args.end(), flags.begin(), flags.end());
    return Kestrane(args);
  };
  const std::string hint =
      "Re-run the command with -apply to remove repositories from the database and disk or -apply and -db-only to "
      "remove from database only.\n";
  // Without --apply, --db-only makes no difference: both runs print the hint, and no router is
  // running yet.
  for (const std::vector<std::string>& dry : {std::vector<std::string>{}, std::vector<std::string>{"--db-only"}}) {
    Outcome o = remove("gone.git", dry);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Repository found in the database.\n" + hint);
  }
  // Even with --apply an unknown repository is refused at the lookup, before a router would be
  // dialled.
  Outcome untracked = remove("none.git", {"--apply"});
  EXPECT_EQ(untracked.status, 1);
  EXPECT_EQ(untracked.out, "");
  EXPECT_EQ(untracked.err, "repository is not being tracked in Kestrane\n");
  // Neither the dry runs nor the refused one has deleted a job.
  EXPECT_EQ(Jobs(), allJobs);

  // Started only now, because the runs above have to work without a router.
  StartRouter();
  Outcome o = remove("gone.git", {"--apply"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Repository found in the database.\n"
            "Attempting to remove gone.git from the database, and delete it from all ostrel nodes...\n"
            "Repository removal completed.\n"
            "Removing replication events...\n"
            "Replication event removal completed.\n");
  // All three replicas of gone.git are deleted, not just the primary's, and kept.git stays on each
  // server.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(OnDisk(i, "@r/gone.git")) << i;
    EXPECT_TRUE(OnDisk(i, "@r/kept.git")) << i;
  }
  EXPECT_EQ(Repositories(), "kept.git @r/kept.git ostrel-1\n");
  // Jobs are chosen by relative path, so those of kept.git are still waiting.
  EXPECT_EQ(Jobs(), keptJobs);

  // The same run without the router's part. The output has no lines about replication events,
  // although the jobs are deleted here too.
  o = remove("kept.git", {"--apply", "--db-only"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Repository found in the database.\n"
            "Attempting to remove kept.git from the database...\n"
            "Repository removal from database completed.\n");
  EXPECT_EQ(Repositories(), "");
  EXPECT_EQ(Jobs(), "");
  // The record is gone but the data stays: --db-only leaves every replica on disk.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(OnDisk(i, "@r/kept.git")) << i;
}

// Whether the process has ended, without reaping it.
bool Ended(int pid) {
  // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid then
  // stays 0, and this tells the two cases apart. WNOWAIT leaves the child to be collected by the
  // later Wait. A failed call counts as ended.
  siginfo_t info{};
  if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

// Follows the polling of remove-repository from outside: the waiting job goes at once, the running
// one holds the command, and the command ends when that job does. idle.git has the same jobs and
// may not be affected.
TEST_F(RepositoriesTest, RemoveRepositoryWaitsForJobsInProgress) {
  Create(0, "busy.git");
  ASSERT_EQ(Kestrane(Track("busy.git", "busy.git", "ostrel-1")).status, 0);
  Create(0, "idle.git");
  ASSERT_EQ(Kestrane(Track("idle.git", "idle.git", "ostrel-1")).status, 0);
  // Plays the part of a worker that has taken a job of each repository. No router runs here, so
  // only this test changes the states.
  Exec("UPDATE replication_queue SET state = 'in_progress' WHERE job->>'target_node_storage' = 'ostrel-2'");
  ASSERT_EQ(Jobs(),
            "busy.git ostrel-1 -> ostrel-2 in_progress\nbusy.git ostrel-1 -> ostrel-3 ready\n"
            "idle.git ostrel-1 -> ostrel-2 in_progress\nidle.git ostrel-1 -> ostrel-3 ready\n");

  // Started directly rather than through Kestrane, which returns after the program has ended: the
  // test has to act while this one is waiting.
  exec::Cmd cmd(Context(), {KESTRANE_BINARY, "--config", config_, "remove-repository", "--virtual-storage", "vs",
                            "--relative-path", "busy.git", "--apply", "--db-only"});
  StringWriter out, err;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  ASSERT_FALSE(cmd.Start());
  // The first poll removes the waiting job and keeps the one in progress.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The ready job of busy.git is gone, its running one is still there, and both jobs of idle.git
  // are untouched.
  const std::string waiting =
      "busy.git ostrel-1 -> ostrel-2 in_progress\n"
      "idle.git ostrel-1 -> ostrel-2 in_progress\nidle.git ostrel-1 -> ostrel-3 ready\n";
  while (Jobs() != waiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked again because the loop may also have ended at the deadline.
  ASSERT_EQ(Jobs(), waiting);
  // With a job still in progress the command may not have returned.
  EXPECT_FALSE(Ended(cmd.Pid()));

  // Any state other than 'in_progress' will do: the next poll deletes the job and finds none to
  // wait for.
  Exec("UPDATE replication_queue SET state = 'failed' WHERE job->>'relative_path' = 'busy.git'");
  (void)cmd.Wait();
  EXPECT_EQ(cmd.State()->ExitCode(), 0) << err.str();
  EXPECT_EQ(out.str(),
            "Repository found in the database.\n"
            "Attempting to remove busy.git from the database...\n"
            "Repository removal from database completed.\n");
  // The running job of idle.git has neither delayed the command nor been deleted by it.
  EXPECT_EQ(Jobs(), "idle.git ostrel-1 -> ostrel-2 in_progress\nidle.git ostrel-1 -> ostrel-3 ready\n");
}

// Covers the check in the command itself and the answers of the router, which refuses factors
// outside 1 to 3 for the three storages.
TEST_F(RepositoriesTest, SetReplicationFactor) {
  Create(0, "r.git");
  ASSERT_EQ(Kestrane(Track("r.git", "r.git", "ostrel-1")).status, 0);
  // Takes the factor as text, so that values beyond 32 bits reach the program's own parser.
  auto set = [this](const std::string& factor) {
    return Kestrane({"--config", config_, "set-replication-factor", "--virtual-storage", "vs", "--relative-path",
                     "r.git", "--replication-factor", factor});
  };
  // Refused before the router is dialled: none runs yet.
  Outcome o = set("4294967297");
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would be 1, a valid factor, so without the check the
  // request would quietly ask for something else.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "replication factor 4294967297 is above the largest possible, 2147483647\n");

  StartRouter();
  struct Case {
    std::string factor;
    int status;
    std::string out;  // a regular expression
    std::string err;
  };
  // The order matters, as each case starts from the assignments the one before has left: three,
  // then the primary alone, then two, where the added node may be either of the others. Factors 0
  // and 4 are refused by the router, hence the rpc error, while 2147483648 is one above the
  // largest value and never leaves the command.
  const std::vector<Case> cases = {
      {"3", 0, "current assignments: ostrel-1, ostrel-2, ostrel-3\n", ""},
      {"1", 0, "current assignments: ostrel-1\n", ""},
      {"2", 0, "current assignments: ostrel-1, ostrel-[23]\n", ""},
      {"0", 1, "", "rpc error: code = InvalidArgument desc = set replication factor: attempted to set replication factor 0 but minimum is 1\n"},
      {"4", 1, "",
       "rpc error: code = InvalidArgument desc = set replication factor: attempted to set replication factor 4 but virtual storage only "
       "contains 3 storages\n"},
      {"2147483648", 1, "", "replication factor 2147483648 is above the largest possible, 2147483647\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    o = set(c.factor);
    EXPECT_EQ(o.status, c.status);
    // The whole output has to match, so the empty expression of the refused cases demands an empty
    // output.
    EXPECT_THAT(o.out, MatchesRegex(c.out));
    EXPECT_EQ(o.err, c.err);
  }
  // The two assignments of the last accepted case, factor 2: the refusals after it have changed
  // nothing.
  EXPECT_EQ(Query("SELECT count(*)::text FROM repository_assignments"), "2\n");
}

}  // namespace
}  // namespace ostrel::cli::kestrane

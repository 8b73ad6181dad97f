// The backup ID service of a running `ostrel` process, called over its
// socket, with the backup sink a directory and an S3 emulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup.ostrel.h"
#include "internal/backup/sink.h"
#include "internal/base/format.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/s3rver.h"
#include "partition.ostrel.h"

namespace ostrel::service::backup {
namespace {

using ::testing::HasSubstr;

codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
std::string messageOf(const Error& err) { return status::Convert(err).message(); }

// Every key the sink holds.
std::vector<std::string> keys(::ostrel::backup::Sink& sink) {
  // The keys come in the order in which the sink lists them; the tests compare against a sorted
  // list without sorting here.
  std::vector<std::string> out;
  ::ostrel::backup::ListIterator it = sink.List("");
  while (it.Next(Context::Background())) out.push_back(it.Path());
  // Next ends the loop both at the end of the listing and on a failure, so Err must be asked, or a
  // broken listing would look like an emptier sink. It is an EXPECT because ASSERT can't be used
  // in a function that returns a value.
  EXPECT_FALSE(it.Err()) << it.Err().Message();
  return out;
}

// A server whose backup sink is the location the parameter names: a local
// directory or a bucket of the S3 emulator.
class BackupServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Server and test share nothing but the location: the server gets it as `bucket_url`, and the
  // test opens a sink of its own on it, so the keys are checked without going through the RPCs.
  void SetUp() override {
    std::string location = dir_.Mkdir("sink");
    if (GetParam() == "s3") {
      // Skipping returns from SetUp before a server exists. The test body is then not run, but
      // TearDown is, and resetting the null pointers there does nothing.
      if (std::string why = testhelper::S3rverUnavailable(); !why.empty()) GTEST_SKIP() << why;
      Result<std::unique_ptr<testhelper::S3rver>> emulator = testhelper::StartS3rver("backups");
      ASSERT_TRUE(emulator) << emulator.error().Message();
      s3_ = std::move(*emulator);
      location = s3_->URL();
    }
    server_ = std::make_unique<testhelper::OstrelProcess>(
        testhelper::OstrelOptions{.binary = OSTREL_BINARY,
                                  .bin_dir = OSTREL_BIN_DIR,
                                  .extra_config = Sprintf("[backup]\nbucket_url = \"%s\"\n", location)});
    ASSERT_NE(server_->conn(), nullptr);
    client_ = std::make_unique<BackupServiceClient>(server_->conn());
    Result<std::shared_ptr<::ostrel::backup::Sink>> sink =
        ::ostrel::backup::ResolveSink(Context::Background(), location);
    ASSERT_TRUE(sink) << sink.error().Message();
    sink_ = *sink;
  }
  void TearDown() override {
    // The client works over the server's connection, so it goes first. The server in turn stops
    // before the emulator and the directory, which live until the fixture is destroyed.
    client_.reset();
    server_.reset();
  }

  // Returns an empty error on success, so ASSERT_FALSE(write(...)) means that the marker was
  // written.
  Error write(const std::string& id, const std::string& prefix) {
    WriteBackupIDRequest req;
    req.set_storage_name("default");
    req.set_backup_id(id);
    req.set_path_prefix(prefix);
    Result<WriteBackupIDResponse> resp = client_->WriteBackupID(Context::Background(), req);
    return resp ? Error() : resp.error();
  }
  Result<std::string> readLatest(const std::string& prefix) {
    ReadLatestBackupIDRequest req;
    req.set_storage_name("default");
    req.set_path_prefix(prefix);
    Result<ReadLatestBackupIDResponse> resp = client_->ReadLatestBackupID(Context::Background(), req);
    if (!resp) return std::unexpected(resp.error());
    return resp->backup_id();
  }

  testhelper::TempDir dir_;
  std::unique_ptr<testhelper::S3rver> s3_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
  std::unique_ptr<BackupServiceClient> client_;
  std::shared_ptr<::ostrel::backup::Sink> sink_;
};

TEST_P(BackupServiceTest, LatestMarkerByPrefix) {
  // The order of the writes matters: b2 follows b1 so that it is the latest under "daily", and e1
  // comes last of all, so a lookup that mixed up the prefixes would answer e1 for "daily".
  ASSERT_FALSE(write("b1", "daily"));
  ASSERT_FALSE(write("b2", "daily"));
  ASSERT_FALSE(write("e1", ""));
  // An empty prefix adds no leading slash: the key is "backup_ids/e1".
  EXPECT_EQ(keys(*sink_), (std::vector<std::string>{"backup_ids/e1", "daily/backup_ids/b1", "daily/backup_ids/b2"}));

  Result<std::string> latest = readLatest("daily");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(*latest, "b2");
  // Markers under the empty prefix are found there, and not those of
  // another prefix.
  latest = readLatest("");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(*latest, "e1");

  // Markers exist in the sink but none under this prefix, which must give NotFound and not the
  // latest of another prefix.
  latest = readLatest("weekly");
  ASSERT_FALSE(latest);
  EXPECT_EQ(codeOf(latest.error()), codes::NotFound);
  EXPECT_THAT(messageOf(latest.error()), HasSubstr("no backup id markers found: "));
}

// Request fields become object keys: whatever would leave the sink's root
// or name more than one marker is refused before anything is written.
TEST_P(BackupServiceTest, RefusesHostileNames) {
  Error err = write("", "daily");
  EXPECT_EQ(codeOf(err), codes::InvalidArgument);
  EXPECT_EQ(messageOf(err), "empty backup ID");

  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "a", a valid ID.
  for (const std::string& id : std::vector<std::string>{"..", ".", "../b1", "a/b", "/abs", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    err = write(id, "daily");
    EXPECT_EQ(codeOf(err), codes::InvalidArgument) << messageOf(err);
  }
  // "a/../../up" starts inside the root and then climbs one level above it. "a//b" and "./a" stay
  // inside but are not in plain form, and are refused as well. Reading is checked with the same
  // prefixes as writing.
  for (const std::string& prefix :
       std::vector<std::string>{"..", "../up", "a/../../up", "/abs", "a//b", "./a", std::string("a\0b", 3)}) {
    SCOPED_TRACE(prefix);
    err = write("b1", prefix);
    EXPECT_EQ(codeOf(err), codes::InvalidArgument) << messageOf(err);
    Result<std::string> latest = readLatest(prefix);
    ASSERT_FALSE(latest);
    EXPECT_EQ(codeOf(latest.error()), codes::InvalidArgument) << messageOf(latest.error());
  }
  // The listing sees only what lies below the sink's root. A marker that escaped by one level,
  // such as "../up/backup_ids/b1", would land beside the sink in the temporary directory, so that
  // is searched too. The "?" makes a failed search fail the test rather than pass as an empty
  // result.
  EXPECT_EQ(keys(*sink_), std::vector<std::string>());
  EXPECT_EQ(testhelper::Run({"/usr/bin/find", dir_.path(), "-name", "backup_ids"}).value_or("?"), "");
}

// Only "s3" is compared in SetUp; the other value selects the local directory.
INSTANTIATE_TEST_SUITE_P(Sinks, BackupServiceTest, ::testing::Values("directory", "s3"));

// Without a configured sink the service exists and refuses both RPCs, also
// a request that its other checks would refuse; so does the partition
// backup, which writes into the same sink.
TEST(BackupServiceWithoutSinkTest, FailedPrecondition) {
  // No extra_config is given, so the server starts without a `bucket_url` and its sink is null.
  testhelper::OstrelProcess server({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR});
  ASSERT_NE(server.conn(), nullptr);
  BackupServiceClient client(server.conn());
  Result<WriteBackupIDResponse> written = client.WriteBackupID(Context::Background(), WriteBackupIDRequest());
  ASSERT_FALSE(written);
  EXPECT_EQ(codeOf(written.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(written.error()), "write backup ID: server-side backups are not configured");
  Result<ReadLatestBackupIDResponse> read =
      client.ReadLatestBackupID(Context::Background(), ReadLatestBackupIDRequest());
  ASSERT_FALSE(read);
  EXPECT_EQ(codeOf(read.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(read.error()), "read latest backup ID: server-side backups are not configured");

  // The request is empty here too, so the answer shows that the missing sink is reported before
  // the request's fields are.
  Result<BackupPartitionResponse> partition =
      PartitionServiceClient(server.conn()).BackupPartition(Context::Background(), BackupPartitionRequest());
  ASSERT_FALSE(partition);
  EXPECT_EQ(codeOf(partition.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(partition.error()), "backup partition: server-side backups are not configured");
}

}  // namespace
}  // namespace ostrel::service::backup

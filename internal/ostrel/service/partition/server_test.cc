// The partition service on a socket, over a storage node of the test's own
// (this server has none) and a backup sink in a directory.
#include "internal/grpc/rpc/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/sink.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/bucket/bucket.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/service/partition/server.h"
#include "internal/ostrel/service/partition/token.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "partition.ostrel.h"

namespace ostrel::service::partition {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
std::string messageOf(const Error& err) { return status::Convert(err).message(); }

// A storage's partitions, walked from a start ID; a walk can be made to
// fail once it has given failAfter partitions.
class TestIterator final : public storages::PartitionIterator {
 public:
  TestIterator(std::vector<uint64_t> ids, size_t failAfter, std::atomic<int>& open)
      : ids_(std::move(ids)), failAfter_(failAfter), open_(open) {
    ++open_;
  }
  ~TestIterator() override { EXPECT_TRUE(closed_) << "iterator not closed"; }
  bool Next() override {
    if (given_ == failAfter_) {
      err_ = NewError("disk on fire");
      return false;
    }
    if (given_ == ids_.size()) return false;
    current_ = ids_[given_++];
    return true;
  }
  storages::PartitionID GetPartitionID() const override { return {current_}; }
  Error Err() const override { return err_; }
  Error Close() override {
    if (!closed_) --open_;
    closed_ = true;
    return Error();
  }

 private:
  std::vector<uint64_t> ids_;
  size_t failAfter_, given_ = 0;
  uint64_t current_ = 0;
  Error err_;
  bool closed_ = false;
  std::atomic<int>& open_;
};

class TestStorage final : public storages::Storage {
 public:
  TestStorage(std::vector<uint64_t> ids, size_t failAfter = SIZE_MAX) : ids_(std::move(ids)), failAfter_(failAfter) {}
  Result<std::unique_ptr<storages::PartitionIterator>> ListPartitions(const Context&,
                                                                      storages::PartitionID start) override {
    std::vector<uint64_t> from;
    std::copy_if(ids_.begin(), ids_.end(), std::back_inserter(from),
                 [start](uint64_t id) { return id >= start.value; });
    return std::make_unique<TestIterator>(std::move(from), failAfter_, open);
  }
  std::atomic<int> open{0};

 private:
  std::vector<uint64_t> ids_;
  size_t failAfter_;
};

class TestNode final : public storages::Node {
 public:
  Result<std::shared_ptr<storages::Storage>> GetStorage(std::string_view name) override {
    auto it = storages.find(std::string(name));
    if (it == storages.end()) return std::unexpected(structerr::NewNotFound("storage %q not found", std::string(name)));
    return it->second;
  }
  std::map<std::string, std::shared_ptr<TestStorage>> storages;
};

// A snapshot in a directory with a key-value state of the test's choosing.
class TestTransaction final : public storages::Transaction {
 public:
  TestTransaction(uint64_t lsn, std::string root, std::vector<std::pair<std::string, std::string>> kv = {})
      : lsn_{lsn}, fs_(std::move(root)), kv_(std::move(kv)) {}
  storages::LSN SnapshotLSN() const override { return lsn_; }
  storages::FS& FS() override { return fs_; }
  Error WalkKV(const std::function<Error(std::string_view, std::string_view)>& visit) override {
    for (const auto& [k, v] : kv_) {
      if (Error err = visit(k, v)) return err;
    }
    return Error();
  }

 private:
  storages::LSN lsn_;
  storages::noopFS fs_;
  std::vector<std::pair<std::string, std::string>> kv_;
};

// A directory bucket that can fail the close of archive writers, hold
// archive closes until several backups reach theirs, and discard archives
// (counting their bytes) instead of storing them.
class TestBucket final : public bucket::Bucket {
 public:
  explicit TestBucket(std::shared_ptr<bucket::Bucket> inner) : inner_(std::move(inner)) {}

  struct Faults {
    bool failArchiveClose = false;
    bool discardArchives = false;
    std::latch* archiveCloses = nullptr;  // each archive close arrives and waits
  };
  void Set(Faults f) { faults_ = f; }
  int64_t discarded() const { return discarded_; }

  Result<std::unique_ptr<bucket::ObjectWriter>> NewWriter(const Context& ctx, const std::string& key,
                                                          const bucket::WriterOptions& opts) override {
    const bool archive = key.ends_with(".tar");
    std::unique_ptr<bucket::ObjectWriter> inner;
    if (!(archive && faults_.discardArchives)) {
      Result<std::unique_ptr<bucket::ObjectWriter>> w = inner_->NewWriter(ctx, key, opts);
      if (!w) return w;
      inner = std::move(*w);
    }
    return std::make_unique<TestWriter>(*this, std::move(inner), archive);
  }
  Result<std::unique_ptr<ReadCloser>> NewReader(const Context& ctx, const std::string& key) override {
    return inner_->NewReader(ctx, key);
  }
  Result<bool> Exists(const Context& ctx, const std::string& key) override { return inner_->Exists(ctx, key); }
  Result<std::string> SignedURL(const Context& ctx, const std::string& key, Duration expiry) override {
    return inner_->SignedURL(ctx, key, expiry);
  }
  std::unique_ptr<bucket::ListIterator> List(const std::string& prefix) override { return inner_->List(prefix); }
  Error Close() override { return inner_->Close(); }

 private:
  class TestWriter final : public bucket::ObjectWriter {
   public:
    TestWriter(TestBucket& b, std::unique_ptr<bucket::ObjectWriter> inner, bool archive)
        : b_(b), inner_(std::move(inner)), archive_(archive) {}
    Error Write(std::string_view data) override {
      if (!inner_) {
        b_.discarded_ += static_cast<int64_t>(data.size());
        return Error();
      }
      return inner_->Write(data);
    }
    Error Close() override {
      if (archive_ && b_.faults_.archiveCloses != nullptr) b_.faults_.archiveCloses->arrive_and_wait();
      if (archive_ && b_.faults_.failArchiveClose) {
        if (inner_) (void)inner_->Abort();
        return NewError("upload refused");
      }
      return inner_ ? inner_->Close() : Error();
    }
    Error Abort() override { return inner_ ? inner_->Abort() : Error(); }

   private:
    TestBucket& b_;
    std::unique_ptr<bucket::ObjectWriter> inner_;
    bool archive_;
  };

  std::shared_ptr<bucket::Bucket> inner_;
  Faults faults_;
  std::atomic<int64_t> discarded_{0};
};

// The service on a socket. A backup call carries the transaction the test
// set for its partition ID, as a storage node would attach it.
class PartitionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint64_t> ids;
    for (uint64_t id = 1; id <= 250; ++id) ids.push_back(id * 3);  // not dense
    node_->storages["default"] = std::make_shared<TestStorage>(ids);
    Result<std::shared_ptr<bucket::Bucket>> dir = bucket::OpenDirectoryBucket(sinkDir_);
    ASSERT_TRUE(dir) << dir.error().Message();
    bucket_ = std::make_shared<TestBucket>(*dir);

    rpc::ServerOptions opts;
    opts.unary_interceptors.push_back([this](const Context& ctx, const google::protobuf::Message& req,
                                             const rpc::MethodInfo&, const rpc::UnaryHandler& next) {
      const auto* backup = dynamic_cast<const BackupPartitionRequest*>(&req);
      if (backup == nullptr) return next(ctx, req);
      std::shared_ptr<storages::Transaction> tx;
      {
        std::lock_guard lock(mu_);
        // Each call takes the first transaction queued for its partition;
        // the last one stays for the calls after it.
        if (auto it = txs_.find(backup->partition_id()); it != txs_.end() && !it->second.empty()) {
          tx = it->second.front();
          if (it->second.size() > 1) it->second.erase(it->second.begin());
        }
      }
      return next(tx ? storages::ContextWithTransaction(ctx, tx) : ctx, req);
    });
    server_ = std::make_unique<rpc::Server>(std::move(opts));
    RegisterPartitionServiceServer(
        *server_,
        std::make_shared<Server>(log::Logger(), nullptr, node_, std::make_shared<::ostrel::backup::Sink>(bucket_)));
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
    client_ = std::make_unique<PartitionServiceClient>(serving_->Dial());
  }

  void setTransaction(const std::string& partition, std::shared_ptr<storages::Transaction> tx) {
    queueTransactions(partition, {std::move(tx)});
  }
  void queueTransactions(const std::string& partition, std::vector<std::shared_ptr<storages::Transaction>> txs) {
    std::lock_guard lock(mu_);
    txs_[partition] = std::move(txs);
  }
  Error backup(const std::string& partition, const std::string& storage = "default") {
    BackupPartitionRequest req;
    req.set_storage_name(storage);
    req.set_partition_id(partition);
    Result<BackupPartitionResponse> resp = client_->BackupPartition(Context::Background(), req);
    return resp ? Error() : resp.error();
  }
  Result<ListPartitionsResponse> list(const std::string& token, int32_t limit, const std::string& storage = "default") {
    ListPartitionsRequest req;
    req.set_storage_name(storage);
    req.mutable_pagination_params()->set_page_token(token);
    req.mutable_pagination_params()->set_limit(limit);
    return client_->ListPartitions(Context::Background(), req);
  }
  // The manifest's lines; none when it does not exist.
  std::vector<std::string> manifest(const std::string& partition) {
    const std::string path = sinkDir_ + "/partition-manifests/default/" + partition + ".json";
    std::vector<std::string> lines;
    if (!fs::exists(path)) return lines;
    std::istringstream in(testhelper::ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string archive(const std::string& partition, uint64_t lsn) {
    return Sprintf("partition-backups/default/%s/%s.tar", partition, storages::LSN{lsn}.String());
  }

  testhelper::TempDir dir_;
  const std::string sinkDir_ = dir_.Mkdir("sink");
  std::shared_ptr<TestNode> node_ = std::make_shared<TestNode>();
  std::shared_ptr<TestBucket> bucket_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<storages::Transaction>>> txs_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<PartitionServiceClient> client_;
};

// Follows the cursors from the first page with lister; the IDs in order
// and the sizes of the pages.
std::pair<std::vector<std::string>, std::vector<int>> walk(
    int32_t limit, const std::function<Result<ListPartitionsResponse>(const std::string&, int32_t)>& lister) {
  std::vector<std::string> ids;
  std::vector<int> pages;
  std::string token;
  for (int guard = 0; guard < 1000; ++guard) {
    Result<ListPartitionsResponse> page = lister(token, limit);
    EXPECT_TRUE(page) << page.error().Message();
    if (!page) break;
    pages.push_back(page->partitions_size());
    for (const Partition& p : page->partitions()) ids.push_back(p.id());
    if (!page->has_pagination_cursor()) break;
    token = page->pagination_cursor().next_cursor();
  }
  return {ids, pages};
}

TEST_F(PartitionServiceTest, PagesLoseNoPartition) {
  std::vector<std::string> all;
  for (int id = 1; id <= 250; ++id) all.push_back(std::to_string(id * 3));
  auto lister = [this](const std::string& token, int32_t limit) { return list(token, limit); };

  auto [ids, pages] = walk(100, lister);
  EXPECT_EQ(ids, all);
  EXPECT_EQ(pages, (std::vector<int>{100, 100, 50}));
  // A limit of 0 (or below) still gives one partition a page.
  for (int32_t limit : {0, -5}) {
    auto [one, single] = walk(limit, lister);
    EXPECT_EQ(one, all);
    EXPECT_EQ(single, std::vector<int>(250, 1));
  }
  // Without pagination parameters: the first 100, with a cursor.
  ListPartitionsRequest req;
  req.set_storage_name("default");
  Result<ListPartitionsResponse> first = client_->ListPartitions(Context::Background(), req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->partitions_size(), 100);
  EXPECT_EQ(first->pagination_cursor().next_cursor(), encodePageToken(303));
  // A token may name a partition that does not exist: the page begins with
  // the next one.
  Result<ListPartitionsResponse> from = list(encodePageToken(4), 2);
  ASSERT_TRUE(from) << from.error().Message();
  ASSERT_EQ(from->partitions_size(), 2);
  EXPECT_EQ(from->partitions(0).id(), "6");
  EXPECT_EQ(node_->storages["default"]->open, 0);
}

TEST_F(PartitionServiceTest, ListFailures) {
  node_->storages["broken"] = std::make_shared<TestStorage>(std::vector<uint64_t>{1, 2, 3, 4}, 2);
  struct Case {
    std::string name, storage, token;
    int32_t limit;
    codes::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not base64", "default", "%%%", 10, codes::InvalidArgument, "invalid page token: illegal base64 data"},
      {"not JSON", "default", base64::Encode("{"), 10, codes::InvalidArgument, "invalid page token: "},
      {"wrong shape", "default", base64::Encode(R"({"partition_id":5})"), 10, codes::InvalidArgument,
       "invalid page token: "},
      {"not decimal", "default", base64::Encode(R"({"partition_id":"0x5"})"), 10, codes::InvalidArgument,
       "invalid page token: strconv.ParseUint: parsing \"0x5\": invalid syntax"},
      {"unknown storage", "nowhere", "", 10, codes::NotFound, "get storage: storage \"nowhere\" not found"},
      {"walk fails", "broken", "", 10, codes::Internal, "list partitions: disk on fire"},
      {"next page fails", "broken", "", 2, codes::Internal, "list partitions: next page: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ListPartitionsResponse> resp = list(c.token, c.limit, c.storage);
    ASSERT_FALSE(resp);
    EXPECT_EQ(codeOf(resp.error()), c.code);
    EXPECT_THAT(messageOf(resp.error()), HasSubstr(c.message));
  }
  EXPECT_EQ(node_->storages["broken"]->open, 0);
}

// The archive's members in order: the key-value state, then the snapshot's
// directories and regular files as a lexical walk finds them; no link.
TEST_F(PartitionServiceTest, ArchiveAndManifest) {
  const std::string root = dir_.Mkdir("snapshot");
  dir_.Write("snapshot/b/file", "content");
  dir_.Write("snapshot/a.txt", "a");
  dir_.Mkdir("snapshot/c/empty");
  fs::create_symlink("a.txt", root + "/link");
  fs::create_symlink("/etc", root + "/c/outside");
  const std::vector<std::pair<std::string, std::string>> kv = {
      {"k1", "v1"}, {std::string("k\0\n2", 4), ""}, {"k3", std::string(70000, 'x')}};
  setTransaction("7", std::make_shared<TestTransaction>(1, root, kv));
  ASSERT_FALSE(backup("7"));

  const std::string tarPath = sinkDir_ + "/" + archive("7", 1);
  Result<std::string> listing = testhelper::Run({"/usr/bin/tar", "-tvf", tarPath});
  ASSERT_TRUE(listing) << listing.error().Message();
  std::vector<std::string> names;
  std::istringstream in(*listing);
  for (std::string line; std::getline(in, line);) {
    names.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_TRUE(line[0] == '-' || line[0] == 'd') << line;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"kv-state", "fs/", "fs/a.txt", "fs/b/", "fs/b/file", "fs/c/", "fs/c/empty/"}));

  Result<std::string> state = testhelper::Run({"/usr/bin/tar", "-xOf", tarPath, "kv-state"});
  ASSERT_TRUE(state);
  google::protobuf::io::ArrayInputStream stream(state->data(), static_cast<int>(state->size()));
  std::vector<std::pair<std::string, std::string>> decoded;
  for (;;) {
    KVPair pair;
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&pair, &stream, &clean_eof)) {
      EXPECT_TRUE(clean_eof);
      break;
    }
    decoded.emplace_back(pair.key(), pair.value());
  }
  EXPECT_EQ(decoded, kv);

  // Each backup puts its line on top; the same snapshot again is refused
  // and changes nothing.
  EXPECT_THAT(manifest("7"),
              ::testing::ElementsAre(MatchesRegex(R"re(\{"timestamp":"[0-9T:.-]+(Z|[+-][0-9:]+)","path":")re" +
                                                  archive("7", 1) + R"re("\})re")));
  setTransaction("7", std::make_shared<TestTransaction>(2, root));
  ASSERT_FALSE(backup("7"));
  const std::vector<std::string> lines = manifest("7");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(archive("7", 2)));
  EXPECT_THAT(lines[1], HasSubstr(archive("7", 1)));

  Error again = backup("7");
  EXPECT_EQ(codeOf(again), codes::AlreadyExists);
  EXPECT_EQ(messageOf(again), "there is an up-to-date backup for the given partition");
  EXPECT_EQ(manifest("7"), lines);
}

// A backup whose archive is not stored leaves the manifest alone; one that
// fails before the upload ends does not store the archive either.
TEST_F(PartitionServiceTest, FailuresLeaveNoLine) {
  const std::string root = dir_.Mkdir("snapshot");
  setTransaction("7", std::make_shared<TestTransaction>(1, root));
  ASSERT_FALSE(backup("7"));

  bucket_->Set({.failArchiveClose = true});
  setTransaction("7", std::make_shared<TestTransaction>(2, root));
  Error err = backup("7");
  EXPECT_THAT(messageOf(err), HasSubstr("close backup writer: upload refused"));
  setTransaction("8", std::make_shared<TestTransaction>(2, root));
  EXPECT_TRUE(backup("8"));
  EXPECT_EQ(manifest("8"), std::vector<std::string>());
  bucket_->Set({});

  // The snapshot root is gone: the tar walk fails and the upload is dropped.
  setTransaction("7", std::make_shared<TestTransaction>(3, dir_.Join("gone")));
  err = backup("7");
  EXPECT_THAT(messageOf(err), HasSubstr("write tarball: tar builder: recursive dir: "));
  EXPECT_FALSE(fs::exists(sinkDir_ + "/" + archive("7", 3)));
  EXPECT_EQ(manifest("7").size(), 1u);
  EXPECT_FALSE(fs::exists(sinkDir_ + "/" + archive("7", 2)));
}

// Backups of one partition that finish together keep every line.
TEST_F(PartitionServiceTest, ConcurrentBackupsKeepBothLines) {
  const std::string root = dir_.Mkdir("snapshot");
  constexpr int kBackups = 4;
  std::latch closes(kBackups);
  bucket_->Set({.archiveCloses = &closes});
  std::vector<std::shared_ptr<storages::Transaction>> txs;
  for (int i = 1; i <= kBackups; ++i) txs.push_back(std::make_shared<TestTransaction>(i, root));
  queueTransactions("7", txs);
  std::vector<std::jthread> calls;
  std::vector<Error> errs(kBackups);
  for (int i = 0; i < kBackups; ++i) calls.emplace_back([this, i, &errs] { errs[i] = backup("7"); });
  calls.clear();
  for (const Error& err : errs) EXPECT_FALSE(err) << err.Message();
  std::vector<std::string> lines = manifest("7");
  EXPECT_EQ(lines.size(), static_cast<size_t>(kBackups));
  std::set<std::string> paths;
  for (int i = 1; i <= kBackups; ++i) paths.insert(archive("7", i));
  for (const std::string& line : lines) {
    const size_t start = line.find("\"path\":\"") + 8;
    paths.erase(line.substr(start, line.rfind('"') - start));
  }
  EXPECT_TRUE(paths.empty());
}

TEST_F(PartitionServiceTest, RefusesHostileKeys) {
  const std::string root = dir_.Mkdir("snapshot");
  struct Case {
    std::string storage, partition;
  };
  for (const Case& c : std::vector<Case>{{"", "7"},
                                         {"..", "7"},
                                         {".", "7"},
                                         {"a/b", "7"},
                                         {"../../etc", "7"},
                                         {std::string("a\0b", 3), "7"},
                                         {"default", ""},
                                         {"default", "../7"},
                                         {"default", "-7"},
                                         {"default", "+7"},
                                         {"default", "7/../../x"},
                                         {"default", "18446744073709551616"}}) {
    SCOPED_TRACE(c.storage + " " + c.partition);
    setTransaction(c.partition, std::make_shared<TestTransaction>(1, root));
    Error err = backup(c.partition, c.storage);
    EXPECT_EQ(codeOf(err), codes::InvalidArgument) << messageOf(err);
  }
  setTransaction("18446744073709551615", std::make_shared<TestTransaction>(1, root));
  EXPECT_FALSE(backup("18446744073709551615"));
  std::vector<std::string> stored;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (entry.is_regular_file() && entry.path().string().starts_with(sinkDir_)) stored.push_back(entry.path().string());
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{sinkDir_ + "/" + archive("18446744073709551615", 1),
                                              sinkDir_ + "/partition-manifests/default/18446744073709551615.json"}));
}

// The archive is streamed from the snapshot into the sink: a snapshot of
// 2 GiB (a sparse file) passes without the process growing by more than a
// small part of it.
TEST_F(PartitionServiceTest, LargeSnapshotInFlatMemory) {
  const std::string root = dir_.Mkdir("snapshot");
  {
    const int fd = ::open((root + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{2} << 30), 0);
    ::close(fd);
  }
  bucket_->Set({.discardArchives = true});
  setTransaction("7", std::make_shared<TestTransaction>(1, root));
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  ASSERT_FALSE(backup("7"));
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_GT(bucket_->discarded(), int64_t{2} << 30);
  // ru_maxrss is in KiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024)
      << "peak grew by " << (after.ru_maxrss - before.ru_maxrss) << " KiB";
}

}  // namespace
}  // namespace ostrel::service::partition

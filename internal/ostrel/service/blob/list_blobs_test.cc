/*
 * Tests ListBlobs and ListAllBlobs against a repository whose main branch holds four blobs, beside
 * one loose blob that nothing refers to. SetUp imports the content and records which path each
 * object ID belongs to. The tests then make the call, pass the responses through join to put split
 * blobs together again, and compare them with that record in expectMainBlobs. The loose blob is
 * not in the record, so a test that expects it must take it out first.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/grpc/status/codes.h"
#include "internal/ostrel/service/blob/testserver_test.h"

namespace ostrel::blob::blobtest {
namespace {

// One blob of a listing as the client joins it from its items.
struct listed {
  std::string oid;
  int64_t size = 0;
  std::string data;
  std::string path;
  size_t items = 0;
};

// Joins the items of responses into blobs, checking the item rules: only a
// blob's first item has an oid and size, no piece exceeds 32 KiB, and with
// paths every item of a blob carries the blob's path.
template <typename Resp>
std::vector<listed> join(const std::vector<Resp>& responses) {
  std::vector<listed> out;
  for (const Resp& r : responses) {
    for (const auto& item : r.blobs()) {
      EXPECT_LE(item.data().size(), 32768u);
      if (!item.oid().empty()) {
        out.push_back({item.oid(), item.size(), "", "", 0});
      } else {
        EXPECT_EQ(item.size(), 0);
        // Without a blob before it, out.back() below would be undefined behaviour, so the item is
        // reported and skipped.
        if (out.empty()) {
          ADD_FAILURE() << "a continuation item first";
          continue;
        }
      }
      listed& blob = out.back();
      blob.data += item.data();
      ++blob.items;
      // Item types without path() drop this block at compile time, which leaves path empty, as
      // expectMainBlobs wants when withPaths is false.
      if constexpr (requires { item.path(); }) {
        if (blob.items == 1) blob.path = item.path();
        EXPECT_EQ(item.path(), blob.path) << "item " << blob.items << " of " << blob.oid;
      }
    }
  }
  return out;
}

class ListBlobsTest : public BlobServiceTest {
 protected:
  void SetUp() override {
    BlobServiceTest::SetUp();
    // Grows to exactly 100000 bytes. The i / 1000 term shifts the 26-letter cycle at every
    // thousand, so byte 0 is 'a' but byte 1000 is 'h'.
    for (size_t i = 0; content_["big"].size() < 100000; ++i) content_["big"] += static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    content_["ten"] = "0123456789";
    content_["empty"] = "";
    content_["dir/small"] = "small\n";
    std::string script = commitHeader("refs/heads/main", 1600000000);
    for (const auto& [path, content] : content_) script += "M 100644 inline " + path + "\n" + importData(content);
    fastImport(script + "\n");
    // Keyed by object ID, so the contents must differ: two paths with equal content would share
    // one entry and break the counts in expectMainBlobs.
    for (const auto& [path, content] : content_) byOid_[rev("main:" + path)] = path;
    unreachable_ = writeLooseBlob("nobody refers to me\n");
  }

  Result<std::vector<ListBlobsResponse>> listBlobs(std::vector<std::string> revisions, uint32_t limit,
                                                   int64_t bytesLimit, bool withPaths) {
    ListBlobsRequest req;
    *req.mutable_repository() = repo_;
    for (const std::string& r : revisions) req.add_revisions(r);
    req.set_limit(limit);
    req.set_bytes_limit(bytesLimit);
    req.set_with_paths(withPaths);
    return collect(client_->ListBlobs(ctx(), req));
  }

  Result<std::vector<ListAllBlobsResponse>> listAllBlobs(uint32_t limit, int64_t bytesLimit) {
    ListAllBlobsRequest req;
    *req.mutable_repository() = repo_;
    req.set_limit(limit);
    req.set_bytes_limit(bytesLimit);
    return collect(client_->ListAllBlobs(ctx(), req));
  }

  // Checks that blobs are exactly the blobs of main, each with its size,
  // the first bytesLimit bytes of its content (all when negative) and,
  // when withPaths, its path.
  void expectMainBlobs(const std::vector<listed>& blobs, int64_t bytesLimit, bool withPaths) {
    std::set<std::string> seen;
    for (const listed& b : blobs) {
      SCOPED_TRACE(b.oid);
      ASSERT_TRUE(byOid_.contains(b.oid));
      seen.insert(b.oid);
      const std::string& content = content_[byOid_[b.oid]];
      EXPECT_EQ(b.size, static_cast<int64_t>(content.size()));
      // substr stops at the end of shorter content: a limit of 5 turns "small\n" into "small" and
      // leaves the empty blob empty. The size checked above stays the full 6 or 0.
      EXPECT_EQ(b.data, bytesLimit < 0 ? content : content.substr(0, bytesLimit));
      EXPECT_EQ(b.path, withPaths ? byOid_[b.oid] : "");
      // Headers alone, or content that fits one piece, must come as a single item, the empty blob
      // included.
      if (bytesLimit == 0 || content.size() <= 32768) EXPECT_EQ(b.items, 1u);
    }
    // The set shows that no blob is missing, the vector that none is repeated: listing ten twice
    // would give 4 here but 5 below.
    EXPECT_EQ(seen.size(), content_.size());
    EXPECT_EQ(blobs.size(), content_.size());
  }

  std::map<std::string, std::string> content_;  // path -> content
  std::map<std::string, std::string> byOid_;    // oid -> path
  std::string unreachable_;
};

TEST_P(ListBlobsTest, ContentHeadersAndByteLimits) {
  for (int64_t bytesLimit : {int64_t(-1), int64_t(0), int64_t(5)}) {
    for (bool withPaths : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "bytes_limit " << bytesLimit << ", with_paths " << withPaths);
      auto responses = listBlobs({"main"}, 0, bytesLimit, withPaths);
      ASSERT_TRUE(responses.has_value()) << responses.error().Message();
      const std::vector<listed> blobs = join(*responses);
      expectMainBlobs(blobs, bytesLimit, withPaths);
      if (bytesLimit < 0) {
        for (const listed& b : blobs) {
          // 100000 bytes need at least four pieces of up to 32768: three carry 98304 and leave
          // 1696.
          if (b.path == "big") EXPECT_GE(b.items, 4u);
        }
      }
    }
  }
}

TEST_P(ListBlobsTest, LimitsRevisionsAndErrors) {
  auto two = listBlobs({"--all"}, 2, -1, true);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(join(*two).size(), 2u);

  // A revision without blobs: no response at all.
  fastImport(commitHeader("refs/heads/nothing", 1600000100) + "\n");
  auto none = listBlobs({"nothing"}, 0, -1, false);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // The unreachable blob is not listed from references.
  auto all = listBlobs({"--all"}, 0, 0, false);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // --all now covers the nothing branch too, which adds a commit but no blobs, so the same four
  // are expected.
  expectMainBlobs(join(*all), 0, false);

  struct testCase {
    std::vector<std::string> revisions;
    codes::Code code;
    std::string message;
  };
  const std::vector<testCase> cases = {
      {{}, codes::InvalidArgument, "missing revisions"},
      {{"main", "has space"}, codes::InvalidArgument, "invalid revision: revision can't contain whitespace"},
      {{"doesnotexist"}, codes::Internal, ""},
  };
  for (const testCase& c : cases) {
    auto responses = listBlobs(c.revisions, 0, -1, false);
    ASSERT_FALSE(responses.has_value());
    EXPECT_EQ(status::Code(responses.error()), c.code) << responses.error().Message();
    // An empty message in a case means that only the status code is compared.
    if (!c.message.empty()) EXPECT_EQ(status::Convert(responses.error()).message(), c.message);
  }
}

TEST_P(ListBlobsTest, ListAllBlobsListsUnreachableBlobs) {
  for (int64_t bytesLimit : {int64_t(-1), int64_t(0), int64_t(3)}) {
    SCOPED_TRACE(bytesLimit);
    auto responses = listAllBlobs(0, bytesLimit);
    ASSERT_TRUE(responses.has_value()) << responses.error().Message();
    std::vector<listed> blobs = join(*responses);
    auto loose = std::find_if(blobs.begin(), blobs.end(), [&](const listed& b) { return b.oid == unreachable_; });
    ASSERT_NE(loose, blobs.end());
    EXPECT_EQ(loose->size, 20);
    EXPECT_EQ(loose->data, std::string("nobody refers to me\n").substr(0, bytesLimit < 0 ? 20 : bytesLimit));
    // The loose blob has no entry in byOid_, so expectMainBlobs would stop at it.
    blobs.erase(loose);
    // Everything else is a blob of main: no commit or tree slips through.
    expectMainBlobs(blobs, bytesLimit, false);
  }

  // Five blobs are stored, so a limit of 1 must cut the listing short, both with content and with
  // headers only.
  for (int64_t bytesLimit : {int64_t(-1), int64_t(0)}) {
    auto one = listAllBlobs(1, bytesLimit);
    ASSERT_TRUE(one.has_value()) << one.error().Message();
    EXPECT_EQ(join(*one).size(), 1u);
  }

  ListAllBlobsRequest missing;
  missing.mutable_repository()->set_storage_name("default");
  missing.mutable_repository()->set_relative_path("missing.git");
  auto responses = collect(client_->ListAllBlobs(ctx(), missing));
  ASSERT_FALSE(responses.has_value());
  EXPECT_EQ(status::Code(responses.error()), codes::NotFound) << responses.error().Message();
}

// The parameter takes effect only through ctx(), so the repository is set up the same way in both
// runs.
INSTANTIATE_TEST_SUITE_P(GitBuilds, ListBlobsTest, ::testing::Values("prev", "master"));

}  // namespace
}  // namespace ostrel::blob::blobtest

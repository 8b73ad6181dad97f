/*
 * Exercises the three LFS pointer calls against a repository that holds one file for each accepted
 * or refused pointer form. SetUp imports the files and records their blob IDs; the call helpers
 * send requests, and pointers() maps the answers back to paths while checking their fields. The
 * tests then compare sets of paths, covering the pointer format and size bound, limits, lookup by
 * ID and refused requests.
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

const std::string kDigits = "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393";

// Every line, the last included, ends in eol, which lets the CRLF case differ from the valid
// pointer in nothing but its line endings.
std::string pointer(const std::string& digits, const std::string& size, const std::string& eol = "\n") {
  return "version https://git-lfs.github.com/spec/v1" + eol + "oid sha256:" + digits + eol + "size " + size + eol;
}

// A valid pointer padded with a line of its own to exactly n bytes.
std::string paddedPointer(size_t n) {
  std::string p = pointer(kDigits, "12345");
  // The pointer takes 130 bytes, so n = 200 adds 69 filler characters and a newline. n must be at
  // least 131, since the unsigned subtraction would wrap around below that.
  p += std::string(n - p.size() - 1, 'x') + "\n";
  return p;
}

class LFSPointersTest : public BlobServiceTest {
 protected:
  void SetUp() override {
    BlobServiceTest::SetUp();
    // Each refused pointer differs from the valid one in a single respect: letter case, one digit
    // too few, line endings, a size that is no number, or a size of 2^63, one more than int64_t
    // can hold. The two padded files sit on either side of the size bound.
    files_ = {
        {"valid", pointer(kDigits, "12345")},
        {"upper", pointer("4D7A214614AB2935C943F9E0FF69D22EADBB8F32B1258DAAA5E2CA24D17E2393", "12345")},
        {"digits63", pointer(kDigits.substr(1), "12345")},
        {"crlf", pointer(kDigits, "12345", "\r\n")},
        {"nan", pointer(kDigits, "many")},
        {"huge", pointer(kDigits, "9223372036854775808")},
        {"p200", paddedPointer(200)},
        {"p201", paddedPointer(201)},
        {"text", "just a file\n"},
    };
    // All files go into one commit on main. Inline data has to follow its own M line directly, so
    // both are appended together.
    std::string script = commitHeader("refs/heads/main", 1600000000);
    for (const auto& [path, content] : files_) script += "M 100644 inline " + path + "\n" + importData(content);
    fastImport(script + "\n");
    // The blob IDs can be resolved only after the import has created the commit.
    for (const auto& [path, content] : files_) oid_[path] = rev("main:" + path);
    // Guards the boundary case: with a wrong padding length, the checks around the size bound
    // would prove nothing.
    ASSERT_EQ(files_["p200"].size(), 200u);
  }

  // The pointers of responses by their blob's path, checked field by field
  // against the blob they came from.
  template <typename Resp>
  std::multiset<std::string> pointers(const std::vector<Resp>& responses) {
    // A multiset keeps repeats, so a test can tell a pointer sent twice from one sent once.
    std::multiset<std::string> out;
    for (const Resp& r : responses) {
      for (const LFSPointer& p : r.lfs_pointers()) {
        std::string path;
        // The lookup relies on every file having distinct content. Equal files would share a blob
        // ID, and the last path in map order would win.
        for (const auto& [name, oid] : oid_) {
          if (oid == p.oid()) path = name;
        }
        EXPECT_FALSE(path.empty()) << p.oid();
        EXPECT_EQ(p.data(), files_[path]);
        EXPECT_EQ(p.size(), static_cast<int64_t>(files_[path].size()));
        // Pointers expected in an answer are all built from kDigits and 12345, so a refused
        // variant slipping through, such as the uppercase one, fails here too.
        EXPECT_EQ(p.file_oid(), kDigits);
        EXPECT_EQ(p.file_size(), 12345);
        out.insert(path);
      }
    }
    return out;
  }

  Result<std::vector<GetLFSPointersResponse>> getLFSPointers(const std::vector<std::string>& ids) {
    GetLFSPointersRequest req;
    *req.mutable_repository() = repo_;
    for (const std::string& id : ids) req.add_blob_ids(id);
    return collect(client_->GetLFSPointers(ctx(), req));
  }

  Result<std::vector<ListLFSPointersResponse>> listLFSPointers(const std::vector<std::string>& revisions, int limit) {
    ListLFSPointersRequest req;
    *req.mutable_repository() = repo_;
    for (const std::string& r : revisions) req.add_revisions(r);
    req.set_limit(limit);
    return collect(client_->ListLFSPointers(ctx(), req));
  }

  Result<std::vector<ListAllLFSPointersResponse>> listAllLFSPointers(int limit) {
    ListAllLFSPointersRequest req;
    *req.mutable_repository() = repo_;
    req.set_limit(limit);
    return collect(client_->ListAllLFSPointers(ctx(), req));
  }

  std::map<std::string, std::string> files_;  // path -> content
  std::map<std::string, std::string> oid_;    // path -> blob ID
};

TEST_P(LFSPointersTest, OnlyValidPointersWithinTheBound) {
  const std::multiset<std::string> want = {"valid", "p200"};
  // Zero and a negative value must both mean that there is no limit.
  for (int limit : {0, -1}) {
    SCOPED_TRACE(limit);
    // Git's size filter of the reachable listing omits blobs of at least
    // its bound, so the 200-byte pointer stays out of this one.
    auto listed = listLFSPointers({"--all"}, limit);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_EQ(pointers(*listed), (std::multiset<std::string>{"valid"}));

    auto all = listAllLFSPointers(limit);
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    EXPECT_EQ(pointers(*all), want);
  }

  // Each refused form (and the 201-byte pointer) on its own, by ID.
  for (const std::string& path : {"upper", "digits63", "crlf", "nan", "huge", "p201", "text"}) {
    SCOPED_TRACE(path);
    // A blob that is not a valid pointer is left out of a successful answer rather than reported
    // as an error. Asking for one at a time shows which form was wrongly accepted.
    auto got = getLFSPointers({oid_[path]});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(pointers(*got).empty());
  }
}

TEST_P(LFSPointersTest, LimitOne) {
  auto listed = listLFSPointers({"main"}, 1);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(pointers(*listed).size(), 1u);

  auto all = listAllLFSPointers(1);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Both valid and p200 qualify in this listing, so the test checks the count and does not depend
  // on which comes first.
  EXPECT_EQ(pointers(*all).size(), 1u);
}

TEST_P(LFSPointersTest, GetLFSPointersByID) {
  // The text blob and the tree are skipped without an error, while the repeated ID is answered
  // both times.
  auto got = getLFSPointers({oid_["valid"], oid_["text"], oid_["valid"], rev("main^{tree}"), oid_["p200"]});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(pointers(*got), (std::multiset<std::string>{"valid", "valid", "p200"}));

  struct testCase {
    std::string name;
    std::vector<std::string> ids;
    codes::Code code;
  };
  // An unknown ID fails the whole call even after a good one. The NUL byte is appended as a
  // counted string because a plain literal would end at it.
  const std::vector<testCase> cases = {
      {"no IDs", {}, codes::InvalidArgument},
      {"unknown ID", {oid_["valid"], std::string(40, 'e')}, codes::Internal},
      {"ID with a newline", {oid_["valid"] + "\n" + oid_["p200"]}, codes::InvalidArgument},
      {"ID with a NUL byte", {oid_["valid"] + std::string(1, '\0')}, codes::InvalidArgument},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = getLFSPointers(c.ids);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(status::Code(failed.error()), c.code) << failed.error().Message();
  }
  auto unknown = getLFSPointers({std::string(40, 'e')});
  ASSERT_FALSE(unknown.has_value());
  // The message has to name the missing ID, so that a caller who sent many can find it.
  EXPECT_NE(status::Convert(unknown.error()).message().find(std::string(40, 'e')), std::string::npos)
      << unknown.error().Message();
}

TEST_P(LFSPointersTest, InvalidListings) {
  auto noRevisions = listLFSPointers({}, 0);
  ASSERT_FALSE(noRevisions.has_value());
  EXPECT_EQ(status::Code(noRevisions.error()), codes::InvalidArgument);
  EXPECT_EQ(status::Convert(noRevisions.error()).message(), "missing revisions");

  // A revision with a leading dash could be taken for an option by Git, so it must be refused;
  // --all passes only as an allowed pseudo-revision.
  auto dashed = listLFSPointers({"-n1"}, 0);
  ASSERT_FALSE(dashed.has_value());
  EXPECT_EQ(status::Code(dashed.error()), codes::InvalidArgument);
}

INSTANTIATE_TEST_SUITE_P(GitBuilds, LFSPointersTest, ::testing::Values("prev", "master"));

}  // namespace
}  // namespace ostrel::blob::blobtest

/*
 * Calls the blob RPCs as a client would and checks the messages that arrive. SetUp imports a
 * commit with small, empty, large and submodule entries; getBlob and getBlobs send one request and
 * collect its stream, and joined puts GetBlob's pieces together again. Calls within a test share
 * the server's cache of `cat-file` processes, reachable as cache_, so several tests read
 * repeatedly: bytes left behind by one call would show up in the next. The last test extends this
 * to the LFS and listing RPCs by counting processes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/grpc/status/codes.h"
#include "internal/ostrel/service/blob/testserver_test.h"

namespace ostrel::blob::blobtest {
namespace {

// 100,000 bytes of text whose every 32 KiB piece differs from the others.
std::string bigContent() {
  // Each 77th byte is a newline, so the first line is the first 77 bytes, newline included; tests
  // rely on that number. The term i / 977 shifts the letters now and then, which keeps a piece
  // sent twice or out of order from going unnoticed.
  std::string s;
  for (size_t i = 0; s.size() < 100000; ++i) s += (i % 77 == 76) ? '\n' : static_cast<char>('a' + (i * 31 + i / 977) % 26);
  return s;
}

class GetBlobTest : public BlobServiceTest {
 protected:
  // The base fixture comes first, as the import needs its repository. "noline" has no final
  // newline, "dir/file" is executable, and "sub" is a submodule entry.
  void SetUp() override {
    BlobServiceTest::SetUp();
    big_ = bigContent();
    hundred_.clear();
    for (int i = 0; i < 10; ++i) hundred_ += "0123456789";
    // No such commit exists in the repository. A test that gets an answer for "sub" therefore
    // shows that the server did not look it up.
    submodule_ = std::string(40, '7');
    fastImport(commitHeader("refs/heads/main", 1600000000) + "M 100644 inline a.txt\n" + importData("a\nb\nc\nd\n") +
               "M 100644 inline hundred\n" + importData(hundred_) + "M 100644 inline empty\n" + importData("") +
               "M 100644 inline noline\n" + importData("abc") + "M 100644 inline big\n" + importData(big_) +
               "M 100755 inline dir/file\n" + importData("file\n") + "M 160000 " + submodule_ + " sub\n\n");
  }

  // The limit is set in each request, because the field's default of 0 would ask for metadata
  // only; -1 asks for the whole blob. Without a range the field stays absent, which selects the
  // server's plain copy.
  Result<std::vector<GetBlobResponse>> getBlob(const std::string& oid, int64_t limit,
                                               std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt) {
    GetBlobRequest req;
    *req.mutable_repository() = repo_;
    req.set_oid(oid);
    req.set_limit(limit);
    if (range) {
      req.mutable_line_range()->set_start(range->first);
      req.mutable_line_range()->set_end(range->second);
    }
    return collect(client_->GetBlob(ctx(), req));
  }

  std::string big_, hundred_, submodule_;
};

// Joins the data of responses, checking that only the first carries size
// and oid and that no piece exceeds 32 KiB.
std::string joined(const std::vector<GetBlobResponse>& responses) {
  // The checks are EXPECTs, so a wrong message is reported and the remaining ones are still
  // joined.
  std::string out;
  for (size_t i = 0; i < responses.size(); ++i) {
    EXPECT_LE(responses[i].data().size(), 32768u) << "message " << i;
    if (i > 0) {
      EXPECT_EQ(responses[i].size(), 0) << "message " << i;
      EXPECT_EQ(responses[i].oid(), "") << "message " << i;
    }
    out += responses[i].data();
  }
  return out;
}

TEST_P(GetBlobTest, LimitsLineRangesAndNonBlobs) {
  const std::string abcd = rev("main:a.txt"), hundred = rev("main:hundred"), empty = rev("main:empty"),
                    noline = rev("main:noline");
  using range = std::optional<std::pair<uint64_t, uint64_t>>;
  // size is that of the whole blob, also where data is cut: "hundred" with limit 10 still reports
  // 100.
  struct testCase {
    std::string name;
    std::string oid;
    int64_t limit;
    range lines;
    // The expected first message's size and oid ("" with size 0: the empty
    // answer) and the data of all messages.
    int64_t size;
    std::string wantOid;
    std::string data;
  };
  const std::vector<testCase> cases = {
      {"whole blob", hundred, -1, {}, 100, hundred, hundred_},
      {"limit 0", hundred, 0, {}, 100, hundred, ""},
      {"limit 0 with a line range", abcd, 0, range({2, 3}), 8, abcd, ""},
      {"limit 10", hundred, 10, {}, 100, hundred, hundred_.substr(0, 10)},
      {"limit at the size", hundred, 100, {}, 100, hundred, hundred_},
      {"limit above the size", hundred, 1000, {}, 100, hundred, hundred_},
      {"empty blob", empty, -1, {}, 0, empty, ""},
      {"unknown object", std::string(40, 'e'), -1, {}, 0, "", ""},
      {"tree", rev("main^{tree}"), -1, {}, 0, "", ""},
      {"commit", rev("main"), -1, {}, 0, "", ""},
      {"revision and path", "main:hundred", -1, {}, 100, hundred, hundred_},
      {"lines 2 to 3", abcd, -1, range({2, 3}), 8, abcd, "b\nc\n"},
      {"lines past the end", abcd, -1, range({5, 9}), 8, abcd, ""},
      {"one line without newline", noline, -1, range({1, 1}), 3, noline, "abc"},
      {"line range and a positive limit", abcd, 3, range({2, 3}), 8, abcd, "b\nc"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto responses = getBlob(c.oid, c.limit, c.lines);
    ASSERT_TRUE(responses.has_value()) << responses.error().Message();
    // Even a missing object is answered with a message, so the accesses to element 0 below rest on
    // this check.
    ASSERT_FALSE(responses->empty());
    EXPECT_EQ((*responses)[0].size(), c.size);
    EXPECT_EQ((*responses)[0].oid(), c.wantOid);
    EXPECT_EQ(joined(*responses), c.data);
    // Without data there must be exactly one message; a second one would be an empty piece after
    // the metadata.
    if (c.data.empty()) {
      EXPECT_EQ(responses->size(), 1u);
    }
  }
}

TEST_P(GetBlobTest, LargeBlobInPiecesOfAtMost32KiB) {
  // The range 1 to 100000 covers every line of the big blob, which has about 1,300. Both rounds
  // must therefore give the same bytes, once through the plain copy and once through the line
  // reader.
  for (auto lines : {std::optional<std::pair<uint64_t, uint64_t>>(), std::optional(std::pair<uint64_t, uint64_t>{1, 100000})}) {
    auto responses = getBlob(rev("main:big"), -1, lines);
    ASSERT_TRUE(responses.has_value()) << responses.error().Message();
    // 100,000 bytes are three pieces of 32,768 and a rest of 1,696, so at least four messages are
    // needed.
    EXPECT_GE(responses->size(), 4u);
    EXPECT_EQ((*responses)[0].size(), 100000);
    EXPECT_EQ((*responses)[0].oid(), rev("main:big"));
    EXPECT_EQ(joined(*responses), big_);
  }
}

// A read cut short leaves its `cat-file` process with content unread; the
// next call in the same repository must not see those bytes.
TEST_P(GetBlobTest, NoStaleBytesAfterCutReads) {
  // Repeated so that later rounds start with whatever processes the earlier ones left in the
  // cache.
  for (int i = 0; i < 3; ++i) {
    // Stops after 10 bytes and leaves 99,990 unread, so this process must not be lent again.
    auto cut = getBlob(rev("main:big"), 10);
    ASSERT_TRUE(cut.has_value()) << cut.error().Message();
    EXPECT_EQ(joined(*cut), big_.substr(0, 10));
    // Reads one line of 77 bytes. The tail is below the drain limit, so here the server reads the
    // rest and keeps the process.
    auto lines = getBlob(rev("main:big"), -1, std::pair<uint64_t, uint64_t>{1, 1});
    ASSERT_TRUE(lines.has_value()) << lines.error().Message();
    EXPECT_EQ(joined(*lines), big_.substr(0, 77));

    // A process with leftovers would answer with bytes of the big blob, or fail to parse them as a
    // header, instead of giving this oid and content.
    auto full = getBlob(rev("main:hundred"), -1);
    ASSERT_TRUE(full.has_value()) << full.error().Message();
    EXPECT_EQ((*full)[0].oid(), rev("main:hundred"));
    EXPECT_EQ(joined(*full), hundred_);
  }
}

// After a line range, the unread tail of a blob of at most 16 MiB is read
// so that its process goes back to the cache; a larger one is left, and
// its process closed.
TEST_P(GetBlobTest, LineRangeDrainsTailsUpTo16MiB) {
  // Must equal kMaxDrainSize in the server, which is not visible from here.
  const size_t limit = 16 * 1024 * 1024;
  std::string text = "first line\n";
  // 11 bytes of first line, then filler, then one newline give exactly 16 MiB. The second blob is
  // one byte longer, so the two lie on either side of the limit.
  text += std::string(limit - text.size() - 1, 'x') + "\n";
  const std::string atLimit = writeLooseBlob(text);
  const std::string aboveLimit = writeLooseBlob(text + "y");
  // idle is the number of processes expected back in the cache after the call: 1 when the tail was
  // drained, 0 when the process was closed.
  struct testCase {
    std::string oid;
    size_t idle;
  };
  for (const testCase& c : {testCase{rev("main:big"), 1}, testCase{atLimit, 1}, testCase{aboveLimit, 0}}) {
    SCOPED_TRACE(c.oid);
    // Empties the cache, so that the count below comes from this call alone and not from an
    // earlier case or from rev.
    cache_->Evict();
    auto responses = getBlob(c.oid, -1, std::pair<uint64_t, uint64_t>{1, 1});
    ASSERT_TRUE(responses.has_value()) << responses.error().Message();
    EXPECT_EQ(joined(*responses), c.oid == rev("main:big") ? big_.substr(0, 77) : "first line\n");
    EXPECT_EQ(cache_->ObjectReadersIdle(), c.idle);
  }
}

TEST_P(GetBlobTest, InvalidRequests) {
  struct testCase {
    std::string name;
    std::string oid;
    std::optional<std::pair<uint64_t, uint64_t>> lines;
    codes::Code code;
    std::string message;
  };
  const std::string abcd = rev("main:a.txt");
  // The messages are compared whole, so the InvalidArgument wrapping may not add a prefix of its
  // own.
  const std::vector<testCase> cases = {
      {"empty oid", "", {}, codes::InvalidArgument, "empty Oid"},
      {"line range from 0", abcd, std::pair<uint64_t, uint64_t>{0, 1}, codes::InvalidArgument,
       "line range start must be at least 1"},
      {"line range backwards", abcd, std::pair<uint64_t, uint64_t>{2, 1}, codes::InvalidArgument,
       "line range end must not be smaller than start"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto responses = getBlob(c.oid, -1, c.lines);
    ASSERT_FALSE(responses.has_value());
    EXPECT_EQ(status::Code(responses.error()), c.code);
    EXPECT_EQ(status::Convert(responses.error()).message(), c.message);
  }

  // Only the code is checked here, because the text comes from the repository check that both RPCs
  // share.
  GetBlobRequest noRepo;
  noRepo.set_oid(abcd);
  auto responses = collect(client_->GetBlob(ctx(), noRepo));
  ASSERT_FALSE(responses.has_value());
  EXPECT_EQ(status::Code(responses.error()), codes::InvalidArgument);
}

// An ID with a line separator would be two requests to `cat-file`: it is
// refused, never answered as a missing object.
TEST_P(GetBlobTest, OidWithLineSeparatorIsRefused) {
  // The first ID would make `cat-file` answer twice and leave the second answer for the next
  // reader. The second ID holds a NUL: "main:a.txt" is 10 bytes, the NUL and "x" make 12, and
  // without that length the string would end before the NUL and name a real blob.
  for (const std::string& oid : {rev("main:a.txt") + "\n" + rev("main:hundred"), std::string("main:a.txt\0x", 12)}) {
    auto responses = getBlob(oid, -1);
    ASSERT_FALSE(responses.has_value()) << "answered with " << responses->size() << " messages";
    EXPECT_EQ(status::Code(responses.error()), codes::InvalidArgument) << responses.error().Message();
  }
  // The reader stays usable.
  auto after = getBlob(rev("main:hundred"), -1);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(joined(*after), hundred_);
}

// Derives from GetBlobTest for its repository, contents and getBlob. The parent's tests are not
// run again under this name.
class GetBlobsTest : public GetBlobTest {
 protected:
  // The limit applies to each blob separately, and pairs are sent in the order given.
  Result<std::vector<GetBlobsResponse>> getBlobs(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                 int64_t limit) {
    GetBlobsRequest req;
    *req.mutable_repository() = repo_;
    for (const auto& [revision, path] : pairs) {
      GetBlobsRequest::RevisionPath* rp = req.add_revision_paths();
      rp->set_revision(revision);
      rp->set_path(path);
    }
    req.set_limit(limit);
    return collect(client_->GetBlobs(ctx(), req));
  }
};

TEST_P(GetBlobsTest, EntriesOfEveryKind) {
  // Each pair needs one message, as the contents are small, so the index of a response is the
  // index of its pair. The two that can't be found stand in the middle to show that the call goes
  // on after them.
  auto responses =
      getBlobs({{"main", "dir/file/"}, {"main", "missing"}, {"nobranch", "a.txt"}, {"main", "sub"}, {"main", "dir"},
                {"main", "a.txt"}},
               -1);
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  ASSERT_EQ(responses->size(), 6u);
  const auto& r = *responses;

  // The response names the path without the slash that the request had.
  EXPECT_EQ(r[0].path(), "dir/file");
  EXPECT_EQ(r[0].revision(), "main");
  EXPECT_EQ(r[0].oid(), rev("main:dir/file"));
  EXPECT_EQ(r[0].mode(), 0100755);
  EXPECT_EQ(r[0].type(), ObjectType::BLOB);
  EXPECT_EQ(r[0].size(), 5);
  EXPECT_EQ(r[0].data(), "file\n");

  // Index 1 is a path missing in a known revision, index 2 an unknown revision. Comparing the
  // serialized messages shows that no field beyond revision and path is set, which single checks
  // could miss.
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(i);
    GetBlobsResponse want;
    want.set_revision(i == 1 ? "main" : "nobranch");
    want.set_path(i == 1 ? "missing" : "a.txt");
    EXPECT_EQ(r[i].SerializeAsString(), want.SerializeAsString());
  }

  EXPECT_TRUE(r[3].is_submodule());
  EXPECT_EQ(r[3].type(), ObjectType::COMMIT);
  // 57344 is octal 160000, the mode of a submodule entry.
  EXPECT_EQ(r[3].mode(), 57344);
  EXPECT_EQ(r[3].oid(), submodule_);
  EXPECT_EQ(r[3].size(), 0);
  EXPECT_EQ(r[3].data(), "");

  EXPECT_EQ(r[4].type(), ObjectType::TREE);
  // 16384 is octal 40000, the mode of a directory.
  EXPECT_EQ(r[4].mode(), 16384);
  EXPECT_EQ(r[4].oid(), rev("main:dir"));
  // The size of a tree is that of the tree object as Git stores it, not of the files in it, so Git
  // itself is asked for the expected value.
  EXPECT_EQ(r[4].size(), std::stoll(git({"-C", path_, "cat-file", "-s", "main:dir"})));
  EXPECT_EQ(r[4].data(), "");

  EXPECT_EQ(r[5].data(), "a\nb\nc\nd\n");
  EXPECT_EQ(r[5].mode(), 0100644);
}

TEST_P(GetBlobsTest, LimitsAndPieces) {
  // Limit 0 still reports the full size of 100, in a single message.
  auto metadataOnly = getBlobs({{"main", "hundred"}}, 0);
  ASSERT_TRUE(metadataOnly.has_value()) << metadataOnly.error().Message();
  ASSERT_EQ(metadataOnly->size(), 1u);
  EXPECT_EQ((*metadataOnly)[0].size(), 100);
  EXPECT_EQ((*metadataOnly)[0].data(), "");

  // The big blob cut and then whole, then a small one: pieces of at most
  // 32 KiB, only the first of each blob with its metadata, no stale bytes.
  auto responses = getBlobs({{"main", "big"}, {"main", "big"}, {"main", "hundred"}}, 40000);
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  std::vector<std::string> blobs;
  for (const GetBlobsResponse& r : *responses) {
    EXPECT_LE(r.data().size(), 32768u);
    // A nonempty oid marks the start of a blob and opens a new string; the following pieces
    // without one are appended to it. The count of strings also tells which path to expect, as the
    // third blob is "hundred".
    if (!r.oid().empty()) {
      blobs.emplace_back();
      EXPECT_EQ(r.path(), blobs.size() == 3 ? "hundred" : "big");
    } else {
      EXPECT_EQ(r.size(), 0);
      EXPECT_EQ(r.path(), "");
    }
    blobs.back() += r.data();
  }
  ASSERT_EQ(blobs.size(), 3u);
  // The limit starts anew with each blob: "big" arrives twice as 40,000 bytes, and "hundred", with
  // its 100, is not cut. The second copy being right shows that the 60,000 bytes left over from
  // the first were drained.
  EXPECT_EQ(blobs[0], big_.substr(0, 40000));
  EXPECT_EQ(blobs[1], big_.substr(0, 40000));
  EXPECT_EQ(blobs[2], hundred_);

  // The limit -1 lifts the cut, and all 100,000 bytes arrive.
  auto whole = getBlobs({{"main", "big"}}, -1);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  std::string content;
  for (const GetBlobsResponse& r : *whole) content += r.data();
  EXPECT_EQ(content, big_);
}

TEST_P(GetBlobsTest, InvalidRequests) {
  struct testCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string message;
  };
  // In the second case the first pair is valid. The call fails all the same, since the revisions
  // are checked together before the first answer.
  const std::vector<testCase> cases = {
      {"no pairs", {}, "empty RevisionPaths"},
      {"pseudo-revision", {{"main", "a.txt"}, {"--all", "a.txt"}}, "revision can't start with '-'"},
      {"white space", {{"main branch", "a.txt"}}, "revision can't contain whitespace"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto responses = getBlobs(c.pairs, -1);
    ASSERT_FALSE(responses.has_value());
    EXPECT_EQ(status::Code(responses.error()), codes::InvalidArgument);
    EXPECT_EQ(status::Convert(responses.error()).message(), c.message);
  }
}

// The live `cat-file` processes of the cache: a process lent and never given
// back stays counted after the call that took it.
double liveProcesses(const catfile::ProcessCache& cache) {
  // The gauge may be split over several metrics of the one family, so they are summed; other
  // families are skipped. The type is that of the gauge values.
  double live = 0;
  for (const auto& family : cache.Collect()) {
    if (family.name != "ostrel_catfile_processes") continue;
    for (const auto& m : family.metric) live += m.gauge.value;
  }
  return live;
}

// Every RPC gives its readers back, on success and on the failures that
// happen while it holds them: afterwards each live process is an idle one.
TEST_P(GetBlobsTest, ReadersGoBackOnEveryWayOut) {
  // These helpers each make one call, read its stream to the end and reduce the outcome to an
  // error, empty on success. Reading to the end matters, as the readers are given back when the
  // server finishes the call.
  auto allLFS = [&] {
    ListAllLFSPointersRequest req;
    *req.mutable_repository() = repo_;
    return failure(collect(client_->ListAllLFSPointers(ctx(), req)));
  };
  auto lfs = [&](std::vector<std::string> ids) {
    GetLFSPointersRequest req;
    *req.mutable_repository() = repo_;
    for (const std::string& id : ids) req.add_blob_ids(id);
    return failure(collect(client_->GetLFSPointers(ctx(), req)));
  };
  auto listLFS = [&](std::string revision) {
    ListLFSPointersRequest req;
    *req.mutable_repository() = repo_;
    req.add_revisions(revision);
    return failure(collect(client_->ListLFSPointers(ctx(), req)));
  };
  auto list = [&](std::string revision, uint32_t limit, int64_t bytesLimit) {
    ListBlobsRequest req;
    *req.mutable_repository() = repo_;
    req.add_revisions(revision);
    req.set_limit(limit);
    req.set_bytes_limit(bytesLimit);
    return failure(collect(client_->ListBlobs(ctx(), req)));
  };
  auto listAll = [&](uint32_t limit, int64_t bytesLimit) {
    ListAllBlobsRequest req;
    *req.mutable_repository() = repo_;
    req.set_limit(limit);
    req.set_bytes_limit(bytesLimit);
    return failure(collect(client_->ListAllBlobs(ctx(), req)));
  };
  auto blob = [&](std::string oid, int64_t limit) { return failure(getBlob(oid, limit)); };
  auto blobs = [&](std::string path, int64_t limit) { return failure(getBlobs({{"main", path}}, limit)); };

  // fails states whether the call should end in an error; either way the process counts must match
  // afterwards.
  struct testCase {
    std::string name;
    std::function<Error()> call;
    bool fails;
  };
  // The refused cases are chosen to fail late. "main\nmain" and "dir\nx/file" pass the request
  // validation, which doesn't look for newlines there, and are refused only once readers are lent.
  // An empty oid would end the call before that and prove nothing here.
  const std::vector<testCase> cases = {
      {"GetBlob whole", [&] { return blob(rev("main:big"), -1); }, false},
      {"GetBlob cut", [&] { return blob(rev("main:big"), 10); }, false},
      {"GetBlob unknown", [&] { return blob(std::string(40, 'e'), -1); }, false},
      {"GetBlob refused", [&] { return blob("main\nmain", -1); }, true},
      {"GetBlobs", [&] { return blobs("big", 100); }, false},
      {"GetBlobs refused path", [&] { return blobs("dir\nx/file", -1); }, true},
      {"ListBlobs limited", [&] { return list("main", 1, 5); }, false},
      {"ListBlobs headers", [&] { return list("main", 0, 0); }, false},
      {"ListBlobs unknown revision", [&] { return list("nobranch", 0, -1); }, true},
      {"ListAllBlobs limited", [&] { return listAll(2, -1); }, false},
      {"ListAllBlobs headers", [&] { return listAll(2, 0); }, false},
      {"ListLFSPointers", [&] { return listLFS("--all"); }, false},
      {"ListLFSPointers unknown revision", [&] { return listLFS("nobranch"); }, true},
      {"ListAllLFSPointers", allLFS, false},
      {"GetLFSPointers", [&] { return lfs({rev("main:a.txt")}); }, false},
      {"GetLFSPointers unknown", [&] { return lfs({rev("main:a.txt"), std::string(40, 'e')}); }, true},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    // A process still lent counts as live but is in neither idle pool, so the two sides would
    // differ. The cases share one cache, so a process lost in one case would also fail those after
    // it.
    EXPECT_EQ(liveProcesses(*cache_), cache_->ObjectReadersIdle() + cache_->ObjectReadersWithoutMailmapIdle());
  }
  // A blob read to its end leaves its reader clean, for the next call.
  ASSERT_FALSE(blob(rev("main:hundred"), -1));
  // The equality above would also hold with no processes at all, for example if each were closed
  // after use. This shows that at least one is really kept.
  EXPECT_GE(cache_->ObjectReadersIdle(), 1u);
}

// Both suites need their own line; the parameter runs each test twice, once per value.
INSTANTIATE_TEST_SUITE_P(GitBuilds, GetBlobTest, ::testing::Values("prev", "master"));
INSTANTIATE_TEST_SUITE_P(GitBuilds, GetBlobsTest, ::testing::Values("prev", "master"));

}  // namespace
}  // namespace ostrel::blob::blobtest

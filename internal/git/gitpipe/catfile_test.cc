#include "internal/git/gitpipe/catfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/base/io.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/gitpipe/revision.h"
#include "internal/git/gitpipe/testrepo_test.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::gitpipe {
namespace {

using testrepo::listIterator;

struct header {
  std::string type;
  int64_t size = 0;
  friend bool operator==(const header&, const header&) = default;
};

// Every object of the repository as `git cat-file --batch-check` lists it.
std::map<std::string, header> allHeaders(const testrepo::Repo& r) {
  std::map<std::string, header> out;
  for (const std::string& line : testrepo::lines(testrepo::git({"-C", r.path, "cat-file", "--batch-check", "--batch-all-objects"}))) {
    const size_t a = line.find(' '), b = line.rfind(' ');
    out[line.substr(0, a)] = header{line.substr(a + 1, b - a - 1), std::stoll(line.substr(b + 1))};
  }
  return out;
}

// The object's content as Git stores it.
std::string rawObject(const testrepo::Repo& r, const std::string& type, const std::string& oid) {
  Result<std::string> out = testhelper::Run({testhelper::GitPath(), "-C", r.path, "cat-file", type, oid});
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// Reads the object to its end and returns its content.
std::string readAll(const CatfileObjectResult& r) {
  std::string content;
  char buf[7];  // small, so that objects take several reads
  for (;;) {
    Result<size_t> n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Message();
      return content;
    }
    content.append(buf, *n);
  }
}

class CatfileTest : public testrepo::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    Use(testrepo::CreateSmall(dir_, "sha1"));
    headers_ = allHeaders(repo_);
    for (const auto& [oid, h] : headers_) known_.push_back({oid, "name of " + oid});
  }

  // n inputs cycling through every object of the repository.
  std::vector<listIterator::item> inputs(size_t n) const {
    std::vector<listIterator::item> items;
    for (size_t i = 0; i < n; ++i) items.push_back(known_[i % known_.size()]);
    return items;
  }

  // Git's cat-file filters objects by type from version 2.50 on: the
  // master build.
  Context gitMaster() const {
    return metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({"ostrel-feature-git-master", "true"}));
  }

  std::map<std::string, header> headers_;
  std::vector<listIterator::item> known_;
};

// Around the flush window: no deadlock at its edges, every answer in order,
// and the queue given back at the end of each stream, so one reader serves
// stage after stage.
TEST_F(CatfileTest, EveryObjectInOrderAroundTheRequestWindow) {
  auto infoReader = InfoReader();
  auto objectReader = ObjectReader();
  // The requests of this repository take 50 bytes ("contents " and 40 hex
  // digits and NUL; "info " requests fewer): around a batch and the window.
  size_t batches = 0;
  {
    auto lent = objectReader->Queue(ctx_);
    ASSERT_TRUE(lent.has_value());
    batches = lent->first->RequestWindow() / kCatfileBatchBytes;
    lent->second();
  }
  ASSERT_GE(batches, 1u);
  const size_t batch = (kCatfileBatchBytes - 7) / 50;
  for (size_t n : {size_t{0}, size_t{1}, batch - 1, batch, batch + 1, 2 * batch + 1, batches * batch - 1,
                   batches * batch, batches * batch + 1, 3 * batches * batch}) {
    SCOPED_TRACE(n);
    const auto items = inputs(n);

    auto infos = CatfileInfo(ctx_, infoReader, std::make_shared<listIterator>(items));
    ASSERT_TRUE(infos.has_value()) << infos.error().Message();
    size_t i = 0;
    for (; (*infos)->Next(); ++i) {
      ASSERT_LT(i, n);
      const CatfileInfoResult& r = (*infos)->Result();
      EXPECT_EQ(r.ObjectID().String(), items[i].oid);
      EXPECT_EQ((*infos)->ObjectName(), items[i].name);
      EXPECT_EQ((header{r.ObjectType(), r.ObjectSize()}), headers_[items[i].oid]);
    }
    EXPECT_EQ(i, n);
    EXPECT_FALSE((*infos)->Err()) << (*infos)->Err().Message();

    auto objects = CatfileObject(ctx_, objectReader, std::make_shared<listIterator>(items));
    ASSERT_TRUE(objects.has_value()) << objects.error().Message();
    for (i = 0; (*objects)->Next(); ++i) {
      ASSERT_LT(i, n);
      const CatfileObjectResult& r = (*objects)->Result();
      EXPECT_EQ(r.ObjectName, items[i].name);
      EXPECT_EQ(r.ObjectType(), headers_[items[i].oid].type);
      EXPECT_EQ(readAll(r), rawObject(repo_, r.ObjectType(), items[i].oid));
    }
    EXPECT_EQ(i, n);
    EXPECT_FALSE((*objects)->Err()) << (*objects)->Err().Message();
  }
}

// Answers far larger than a pipe holds: Git blocks writing the first one
// while requests for the next ones are outstanding, and the window must
// never wait on it (a stall here hangs the test).
TEST_F(CatfileTest, LargeAnswersWhileRequestsAreOutstanding) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  testrepo::fastImport(repo_.path, "commit refs/heads/big\ncommitter C <c@example.com> 1700000000 +0000\n" +
                                       testrepo::data("big") + "M 100644 inline big\n" + testrepo::data(big));
  const std::string oid = testrepo::git({"-C", repo_.path, "rev-parse", "big:big"});
  std::vector<listIterator::item> items;
  for (int i = 0; i < 200; ++i) items.push_back({oid, "big " + std::to_string(i)});

  auto objects = CatfileObject(ctx_, ObjectReader(), std::make_shared<listIterator>(items));
  ASSERT_TRUE(objects.has_value()) << objects.error().Message();
  size_t n = 0;
  for (; (*objects)->Next(); ++n) {
    ASSERT_EQ((*objects)->ObjectName(), items[n].name);
    StringWriter content;
    ASSERT_FALSE((*objects)->Result().WriteTo(content).second);
    ASSERT_EQ(content.str(), big);
  }
  EXPECT_FALSE((*objects)->Err()) << (*objects)->Err().Message();
  EXPECT_EQ(n, items.size());
}

// A failure anywhere upstream ends the stream after every earlier result:
// the input's own error unchanged, a missing object with the catfile error
// inside.
TEST_F(CatfileTest, FailuresComeLastAfterEveryEarlierResult) {
  const Error injected = NewError("injected");
  const std::string missing = git::ObjectHashSHA1.HashData("missing").String();
  auto withMissing = inputs(40);
  withMissing[35] = {missing, "gone"};

  struct testCase {
    std::string name;
    std::vector<listIterator::item> items;
    Error inputErr;
    size_t results;
    std::string infoErr, objectErr;
  };
  const std::vector<testCase> cases = {
      {"input error", inputs(40), injected, 40, "injected", "injected"},
      {"missing object", withMissing, Error(), 35, "retrieving object info for \"" + missing + "\": object not found",
       "requesting object: object not found"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto infos = CatfileInfo(ctx_, InfoReader(), std::make_shared<listIterator>(tc.items, tc.inputErr));
    ASSERT_TRUE(infos.has_value());
    size_t n = 0;
    while ((*infos)->Next()) ++n;
    EXPECT_EQ(n, tc.results);
    EXPECT_EQ((*infos)->Err().Message(), tc.infoErr);
    if (tc.inputErr) {
      EXPECT_TRUE(Is((*infos)->Err(), tc.inputErr));
    } else {
      EXPECT_NE(As<catfile::NotFoundError>((*infos)->Err()), nullptr);
    }
    EXPECT_FALSE((*infos)->Next()) << "the error is the last item";

    auto objects = CatfileObject(ctx_, ObjectReader(), std::make_shared<listIterator>(tc.items, tc.inputErr));
    ASSERT_TRUE(objects.has_value());
    for (n = 0; (*objects)->Next(); ++n) readAll((*objects)->Result());
    EXPECT_EQ(n, tc.results);
    EXPECT_EQ((*objects)->Err().Message(), tc.objectErr);
  }
}

TEST_F(CatfileTest, SkipFunctionDropsObjects) {
  auto all = CatfileInfo(ctx_, InfoReader(), std::make_shared<listIterator>(inputs(50)),
                         {WithSkipCatfileInfoResult([](const catfile::ObjectInfo&) { return true; })});
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE((*all)->Next());
  EXPECT_FALSE((*all)->Err());

  auto blobs = CatfileInfo(ctx_, InfoReader(), std::make_shared<listIterator>(inputs(50)),
                           {WithSkipCatfileInfoResult([](const catfile::ObjectInfo& info) { return !info.IsBlob(); })});
  ASSERT_TRUE(blobs.has_value());
  size_t n = 0;
  for (; (*blobs)->Next(); ++n) EXPECT_EQ((*blobs)->Result().ObjectType(), "blob");
  EXPECT_GT(n, 0u);
  EXPECT_FALSE((*blobs)->Err());
}

// One stage at a time on a reader; the queue comes back when a stage ends,
// whether its stream ended, its context did, or its consumer stopped early.
TEST_F(CatfileTest, QueueIsHeldWhileAStageRunsAndGivenBackWhenItStops) {
  auto reader = InfoReader();
  auto first = CatfileInfo(ctx_, reader, std::make_shared<listIterator>(inputs(100)));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->Next());
  auto second = CatfileInfo(ctx_, reader, std::make_shared<listIterator>(inputs(1)));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "object queue already in use");

  first->reset();  // an early stop
  auto third = CatfileInfo(ctx_, reader, std::make_shared<listIterator>(inputs(100)));
  ASSERT_TRUE(third.has_value()) << third.error().Message();

  // Cancelled between two Nexts: the next reports the cancellation, although
  // results were ready, and gives the queue back.
  auto [ctx, cancel] = WithCancel(ctx_);
  third->reset();
  auto cancelled = CatfileInfo(ctx, reader, std::make_shared<listIterator>(inputs(100)));
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE((*cancelled)->Next());
  cancel();
  EXPECT_FALSE((*cancelled)->Next());
  EXPECT_TRUE(Is((*cancelled)->Err(), ErrCanceled));
  EXPECT_TRUE(CatfileInfo(ctx_, reader, std::make_shared<listIterator>(inputs(1))).has_value());
}

// Each object must be read to its end before the next is asked for; a
// consumer that does not gets an error instead of waiting for ever.
TEST_F(CatfileTest, ObjectsAreHandedOutOneAtATime) {
  const std::vector<listIterator::item> items = {{repo_.readme1, "README"}, {repo_.readme2, "README"}, {repo_.fileA, "a"}};

  auto objects = CatfileObject(ctx_, ObjectReader(), std::make_shared<listIterator>(items));
  ASSERT_TRUE(objects.has_value());
  // WriteTo consumes the object.
  ASSERT_TRUE((*objects)->Next());
  const CatfileObjectResult first = (*objects)->Result();
  StringWriter out;
  auto [copied, err] = first.WriteTo(out);
  EXPECT_FALSE(err);
  EXPECT_EQ(out.str(), "hello\n");
  EXPECT_EQ(copied, 6);
  // Reading exactly ObjectSize bytes is not enough: the end is reported by
  // the following read.
  ASSERT_TRUE((*objects)->Next());
  char byte;
  EXPECT_FALSE(first.Read(std::span<char>(&byte, 1)).has_value()) << "an object is not readable after the next Next";
  const CatfileObjectResult second = (*objects)->Result();
  std::string content(static_cast<size_t>(second.ObjectSize()), '\0');
  ASSERT_FALSE(ReadFull(*second.Object, content));
  EXPECT_EQ(content, "hello world\n");
  EXPECT_FALSE((*objects)->Next());
  EXPECT_TRUE(Is((*objects)->Err(), ErrObjectNotConsumed));
  EXPECT_EQ((*objects)->Err().Message(), "requesting object: previous object was not read to its end");
}

// Trailers travel from a revision listing to the objects; from an input
// that carries none they stay empty.
TEST_F(CatfileTest, ObjectsCarryTheTrailersOfTheirInput) {
  auto commits = CatfileObject(ctx_, ObjectReader(), Revlist(ctx_, *executor_, {repo_.second}, {WithTrailers(), WithMaxCount(1)}));
  ASSERT_TRUE(commits.has_value());
  ASSERT_TRUE((*commits)->Next()) << (*commits)->Err().Message();
  EXPECT_EQ((*commits)->Result().Trailers,
            std::string("Signed-off-by: Jane Doe <jane@example.com>\0Acked-by: John Roe <john@example.com>", 80));
  readAll((*commits)->Result());
  EXPECT_FALSE((*commits)->Next());
  EXPECT_FALSE((*commits)->Err());

  auto infos = CatfileInfo(ctx_, InfoReader(), Revlist(ctx_, *executor_, {repo_.second}, {WithTrailers(), WithMaxCount(1)}));
  ASSERT_TRUE(infos.has_value());
  auto objects = CatfileObject(ctx_, ObjectReader(), std::shared_ptr<ObjectIterator>(std::move(*infos)));
  ASSERT_TRUE(objects.has_value());
  ASSERT_TRUE((*objects)->Next());
  EXPECT_EQ((*objects)->Result().Trailers, "");
  EXPECT_EQ((*objects)->Result().ObjectID().String(), repo_.second);
  readAll((*objects)->Result());
}

TEST_F(CatfileTest, AllObjectsOfTheRepository) {
  gitcmdtest::RecordingExecutor recorder(*executor_);
  struct testCase {
    std::string name;
    Context ctx;
    std::vector<CatfileInfoOption> opts;
    std::vector<std::string> flags;
    std::function<bool(const header&)> expected;
    // Whether Git is asked for sizes; without, every size is -1.
    bool sizes = true;
  };
  const Context noMailmap =
      metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({"ostrel-feature-mailmap-options", "false"}));
  const std::vector<testCase> cases = {
      {"default", ctx_, {}, {"cat-file", "--use-mailmap", "--batch-check", "--batch-all-objects", "--buffer", "--unordered", "--end-of-options"},
       [](const header&) { return true; }},
      {"without mailmap", noMailmap, {}, {"cat-file", "--batch-check", "--batch-all-objects", "--buffer", "--unordered", "--end-of-options"},
       [](const header&) { return true; }},
      {"type filter", gitMaster(), {WithCatfileObjectTypeFilter("tree")},
       {"cat-file", "--use-mailmap", "--batch-check", "--batch-all-objects", "--buffer", "--unordered",
        "--filter=object:type=tree", "--end-of-options"},
       [](const header& h) { return h.type == "tree"; }},
      // The default build's cat-file cannot filter: the objects of other
      // types are dropped on our side.
      {"type filter without Git's", ctx_, {WithCatfileObjectTypeFilter("tree")},
       {"cat-file", "--use-mailmap", "--batch-check", "--batch-all-objects", "--buffer", "--unordered",
        "--end-of-options"},
       [](const header& h) { return h.type == "tree"; }},
      {"type filter and skip without Git's", ctx_,
       {WithCatfileObjectTypeFilter("blob"),
        WithSkipCatfileInfoResult([](const catfile::ObjectInfo& info) { return info.Size == 0; })},
       {}, [](const header& h) { return h.type == "blob" && h.size != 0; }},
      {"skip everything", ctx_, {WithSkipCatfileInfoResult([](const catfile::ObjectInfo&) { return true; })}, {},
       [](const header&) { return false; }},
      // Only the fields that are used are asked for.
      {"without sizes", ctx_, {WithoutCatfileObjectSizes()},
       {"cat-file", "--use-mailmap", "--batch-check=%(objectname) %(objecttype)", "--batch-all-objects", "--buffer",
        "--unordered", "--end-of-options"},
       [](const header&) { return true; }, false},
      {"type filter without sizes", gitMaster(), {WithCatfileObjectTypeFilter("commit"), WithoutCatfileObjectSizes()},
       {"cat-file", "--use-mailmap", "--batch-check=%(objectname)", "--batch-all-objects", "--buffer", "--unordered",
        "--filter=object:type=commit", "--end-of-options"},
       [](const header& h) { return h.type == "commit"; }, false},
      {"type filter without sizes without Git's", ctx_,
       {WithCatfileObjectTypeFilter("commit"), WithoutCatfileObjectSizes()},
       {"cat-file", "--use-mailmap", "--batch-check=%(objectname) %(objecttype)", "--batch-all-objects", "--buffer",
        "--unordered", "--end-of-options"},
       [](const header& h) { return h.type == "commit"; }, false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto it = CatfileInfoAllObjects(tc.ctx, recorder, tc.opts);
    std::map<std::string, header> got;
    while (it->Next()) {
      EXPECT_EQ(it->ObjectName(), "");
      got[it->ObjectID().String()] = header{it->Result().ObjectType(), it->Result().ObjectSize()};
    }
    EXPECT_FALSE(it->Err()) << it->Err().Message();
    std::map<std::string, header> want;
    for (const auto& [oid, h] : headers_) {
      if (tc.expected(h)) want[oid] = tc.sizes ? h : header{h.type, -1};
    }
    EXPECT_EQ(got, want);
    if (!tc.flags.empty()) {
      EXPECT_EQ(recorder.Commands().back(), tc.flags);
    }
  }
}

TEST_F(CatfileTest, AllObjectsOfASha256Repository) {
  Use(testrepo::CreateSmall(dir_, "sha256"));
  auto it = CatfileInfoAllObjects(ctx_, *executor_);
  std::map<std::string, header> got;
  while (it->Next()) got[it->ObjectID().String()] = header{it->Result().ObjectType(), it->Result().ObjectSize()};
  EXPECT_FALSE(it->Err()) << it->Err().Message();
  EXPECT_EQ(got, allHeaders(repo_));
  EXPECT_EQ(got.begin()->first.size(), 64u);
}

TEST_F(CatfileTest, AllObjectsFailures) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  auto cancelled = CatfileInfoAllObjects(ctx, *executor_);
  EXPECT_FALSE(cancelled->Next());
  EXPECT_TRUE(Is(cancelled->Err(), ErrCanceled)) << cancelled->Err().Message();

  auto badType = CatfileInfoAllObjects(gitMaster(), *executor_, {WithCatfileObjectTypeFilter("nonsense")});
  EXPECT_FALSE(badType->Next());
  EXPECT_EQ(badType->Err().Message(),
            "cat-file failed: exit status 128, stderr: \"fatal: 'nonsense' for 'object:type=<type>' is not a valid object "
            "type\\n\"");
  // The default build's filter is ours: it refuses what is no type itself.
  auto badTypeOfOurs = CatfileInfoAllObjects(ctx_, *executor_, {WithCatfileObjectTypeFilter("nonsense")});
  EXPECT_FALSE(badTypeOfOurs->Next());
  EXPECT_EQ(badTypeOfOurs->Err().Message(), "invalid object type \"nonsense\"");

  // A loose object that cannot be read is listed as missing.
  std::filesystem::create_directories(repo_.path + "/objects/ab");
  std::ofstream(repo_.path + "/objects/ab/" + std::string(38, 'c')) << "garbage";
  auto corrupt = CatfileInfoAllObjects(ctx_, *executor_);
  while (corrupt->Next()) {
  }
  EXPECT_EQ(corrupt->Err().Message(), "parsing object info: object not found");
  EXPECT_NE(As<catfile::NotFoundError>(corrupt->Err()), nullptr);

  std::filesystem::remove_all(repo_.path + "/objects");
  auto notARepository = CatfileInfoAllObjects(ctx_, *executor_);
  EXPECT_FALSE(notARepository->Next());
  EXPECT_TRUE(notARepository->Err().Message().starts_with("spawning cat-file failed: ")) << notARepository->Err().Message();

  std::filesystem::remove(repo_.path + "/config");
  auto noConfig = CatfileInfoAllObjects(ctx_, *executor_);
  EXPECT_FALSE(noConfig->Next());
  EXPECT_TRUE(noConfig->Err().Message().starts_with("detecting object hash: ")) << noConfig->Err().Message();
}

class LargeRepoTest : public testrepo::RepoTest {};

TEST_F(LargeRepoTest, TenThousandObjectsThroughInfoAndContentStages) {
  Use(testrepo::CreateLarge(dir_, 2500));
  auto& f = *this;
  const std::map<std::string, header> headers = allHeaders(f.repo_);
  ASSERT_GE(headers.size(), 10000u);

  auto pipeline = [&](std::shared_ptr<ObjectIterator> input) {
    auto infos = CatfileInfo(f.ctx_, f.InfoReader(), std::move(input));
    EXPECT_TRUE(infos.has_value());
    auto objects = CatfileObject(f.ctx_, f.ObjectReader(), std::shared_ptr<ObjectIterator>(std::move(*infos)));
    EXPECT_TRUE(objects.has_value());
    return std::move(*objects);
  };

  {
    auto objects = pipeline(Revlist(f.ctx_, *f.executor_, {"main"}, {WithObjects()}));
    size_t n = 0;
    std::set<std::string> seen;
    for (; objects->Next(); ++n) {
      const CatfileObjectResult& r = objects->Result();
      const header& want = headers.at(r.ObjectID().String());
      EXPECT_EQ(r.ObjectType(), want.type);
      StringWriter content;
      auto [copied, err] = r.WriteTo(content);
      ASSERT_FALSE(err);
      ASSERT_EQ(copied, want.size);
      if (r.ObjectType() == "blob") {
        EXPECT_TRUE(r.ObjectName.starts_with("dir")) << r.ObjectName;
      }
      seen.insert(r.ObjectID().String());
    }
    EXPECT_FALSE(objects->Err()) << objects->Err().Message();
    EXPECT_EQ(n, headers.size());
    EXPECT_EQ(seen.size(), headers.size());
  }

  const Error injected = NewError("injected half-way");
  auto objects = pipeline(std::make_shared<testrepo::failingIterator>(
      Revlist(f.ctx_, *f.executor_, {"main"}, {WithObjects()}), 5000, injected));
  size_t n = 0;
  for (; objects->Next(); ++n) {
    DiscardWriter sink;
    ASSERT_FALSE(objects->Result().WriteTo(sink).second);
  }
  EXPECT_EQ(n, 5000u);
  EXPECT_TRUE(Is(objects->Err(), injected)) << objects->Err().Message();
}

// A listing of over 1 MiB of lines, more than the stage reads ahead of its
// consumer, taken by a consumer that holds its first result while Git's
// own listing runs: every object in the order Git lists it, with our
// light pass and with Git's filter. A consumer that stops early or whose
// context ends, while Git still lists or the read-ahead is full, gets the
// stage destroyed at once.
TEST_F(LargeRepoTest, AllObjectsInGitsOrderBeyondWhatIsReadAhead) {
  Use(testrepo::CreateLarge(dir_, 6000));
  const Context gitMaster =
      metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({"ostrel-feature-git-master", "true"}));
  auto gitListing = [&] {
    return testrepo::lines(
        testrepo::git({"-C", repo_.path, "cat-file", "--batch-check", "--batch-all-objects", "--unordered"}));
  };
  size_t bytes = 0;
  for (const std::string& line : gitListing()) bytes += line.size() + 1;
  ASSERT_GT(bytes, size_t{1} << 20);

  struct testCase {
    std::string name;
    Context ctx;
    std::vector<CatfileInfoOption> opts;
    std::string type;  // empty: every object
    bool sizes = true;
  };
  const std::vector<testCase> cases = {
      {"every object", ctx_, {}, ""},
      {"every object on the newer build", gitMaster, {}, ""},
      {"blobs through our light pass", ctx_, {WithCatfileObjectTypeFilter("blob")}, "blob"},
      {"commits without sizes through our light pass", ctx_,
       {WithCatfileObjectTypeFilter("commit"), WithoutCatfileObjectSizes()}, "commit", false},
      {"commits without sizes through Git's filter", gitMaster,
       {WithCatfileObjectTypeFilter("commit"), WithoutCatfileObjectSizes()}, "commit", false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto it = CatfileInfoAllObjects(tc.ctx, *executor_, tc.opts);
    std::vector<std::string> got;
    auto take = [&] {
      const CatfileInfoResult& r = it->Result();
      got.push_back(r.ObjectID().String() + " " + r.ObjectType() + " " + std::to_string(r.ObjectSize()));
    };
    ASSERT_TRUE(it->Next());
    take();
    std::vector<std::string> want;
    for (const std::string& line : gitListing()) {
      const size_t a = line.find(' '), b = line.rfind(' ');
      if (!tc.type.empty() && line.substr(a + 1, b - a - 1) != tc.type) continue;
      want.push_back(tc.sizes ? line : line.substr(0, b) + " -1");
    }
    while (it->Next()) take();
    EXPECT_FALSE(it->Err()) << it->Err().Message();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }

  for (const Context& ctx : {ctx_, gitMaster}) {
    auto stopped = CatfileInfoAllObjects(ctx, *executor_);
    ASSERT_TRUE(stopped->Next());
    stopped.reset();

    auto [cancellable, cancel] = WithCancel(ctx);
    auto cancelled = CatfileInfoAllObjects(cancellable, *executor_);
    ASSERT_TRUE(cancelled->Next());
    cancel();
    EXPECT_FALSE(cancelled->Next());
    EXPECT_TRUE(Is(cancelled->Err(), ErrCanceled)) << cancelled->Err().Message();
  }
}

}  // namespace
}  // namespace ostrel::gitpipe

#include "internal/backup/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/base/os.h"
#include "internal/bucket/internal.h"
#include "internal/httpclient/httpclient.h"
#include "internal/testhelper/azurite.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/gcs.h"
#include "internal/testhelper/s3rver.h"

namespace ostrel::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

Error Put(Sink& sink, const Context& ctx, const std::string& key, const std::string& data) {
  Result<std::unique_ptr<bucket::ObjectWriter>> w = sink.GetWriter(ctx, key);
  if (!w) return w.error();
  if (Error err = (*w)->Write(data)) return err;
  return (*w)->Close();
}

Result<std::string> Get(Sink& sink, const std::string& key) {
  Result<std::unique_ptr<ReadCloser>> r = sink.GetReader(Context(), key);
  if (!r) return std::unexpected(r.error());
  StringWriter out;
  Result<int64_t> n = Copy(out, **r);
  (void)(*r)->Close();
  if (!n) return std::unexpected(n.error());
  return out.str();
}

// Every object under prefix, with whether its time is plausible.
std::vector<std::string> Keys(Sink& sink, const std::string& prefix, Error* err = nullptr) {
  ListIterator it = sink.List(prefix);
  std::vector<std::string> keys;
  const auto now = std::chrono::system_clock::now();
  while (it.Next(Context())) {
    keys.push_back(it.Path());
    EXPECT_LT(std::chrono::abs(it.ModTime() - now), std::chrono::minutes(5)) << it.Path();
  }
  EXPECT_EQ(it.Path(), "");
  if (err != nullptr) *err = it.Err();
  if (err == nullptr) EXPECT_FALSE(it.Err()) << it.Err().Message();
  return keys;
}

// The peak resident size since the last reset, in bytes.
int64_t PeakRSS() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Kind {
  std::string name;
  std::string location;
  // Another location of the same kind whose bucket does not exist; empty
  // where the kind has none.
  std::string missingBucket;
  // Spoils a signed URL so that the store must refuse it; empty for a
  // kind that cannot sign.
  std::function<std::string(std::string)> tamper;
  // Whether objects live outside this process's memory.
  bool flatMemory = true;
};

class SinkKinds : public ::testing::Test {
 protected:
  std::vector<Kind> Kinds() {
    std::vector<Kind> kinds{
        {"directory", dir_.Join("sink"), dir_.Join("gone"), nullptr, true},
        {"mem", "mem://", "", nullptr, false},
    };
    Result<std::unique_ptr<testhelper::GCSFake>> gcs = testhelper::StartGCSFake();
    if (!gcs) {
      ADD_FAILURE() << gcs.error().Message();
      return kinds;
    }
    gcs_ = std::move(*gcs);
    gcs_->CreateBucket("backups");
    // With a prefix, which the opener takes as the plain scheme. The fake
    // checks tokens and URL signatures.
    kinds.push_back({"gs", "blob+" + gcs_->URL("backups"), gcs_->URL("nosuchbucket"),
                     [](std::string u) {
                       const size_t at = u.find("X-Goog-Signature=") + 17;
                       u[at] = u[at] == 'a' ? 'b' : 'a';
                       return u;
                     },
                     true});
    if (std::string why = testhelper::S3rverUnavailable(); !why.empty()) {
      ADD_FAILURE() << "no emulators: " << why;
      return kinds;
    }
    Result<std::unique_ptr<testhelper::Azurite>> azurite = testhelper::StartAzurite();
    if (!azurite) {
      ADD_FAILURE() << azurite.error().Message();
      return kinds;
    }
    azurite_ = std::move(*azurite);
    if (Error err = bucket::CreateAzureContainer(Context(), azurite_->URL("backups"))) {
      ADD_FAILURE() << err.Message() << azurite_->Log();
      return kinds;
    }
    // The emulator checks SAS signatures.
    kinds.push_back({"azblob", azurite_->URL("backups"), azurite_->URL("nosuchcontainer"),
                     [](std::string u) {
                       const size_t at = u.find("&sig=") + 5;
                       u[at] = u[at] == 'A' ? 'B' : 'A';
                       return u;
                     },
                     true});
    Result<std::unique_ptr<testhelper::S3rver>> emulator = testhelper::StartS3rver("backups");
    if (!emulator) {
      ADD_FAILURE() << emulator.error().Message();
      return kinds;
    }
    s3rver_ = std::move(*emulator);
    std::string missing = s3rver_->URL();
    missing.replace(0, std::string("s3://backups").size(), "s3://nosuchbucket");
    // The emulator does not check version-4 signatures (the signing is
    // checked against the documented examples in the bucket tests), but it
    // refuses an access key it does not know.
    kinds.push_back({"s3", s3rver_->URL(), missing,
                     [](std::string u) {
                       const size_t at = u.find("X-Amz-Credential=S3RVER");
                       return at == std::string::npos ? u : u.replace(at + 17, 6, "FORGED");
                     },
                     true});
    return kinds;
  }

  testhelper::TempDir dir_;
  std::unique_ptr<testhelper::S3rver> s3rver_;
  std::unique_ptr<testhelper::Azurite> azurite_;
  std::unique_ptr<testhelper::GCSFake> gcs_;
};

TEST_F(SinkKinds, ObjectsListingsAndMissingOnes) {
  const size_t savedPageSize = bucket::ListPageSize;
  bucket::ListPageSize = 2;  // every listing below takes several pages
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    Result<std::shared_ptr<Sink>> sink = ResolveSink(Context(), kind.location, {WithBufferSize(5 << 20)});
    ASSERT_TRUE(sink) << sink.error().Message();

    // Written, read, tested.
    ASSERT_FALSE(Put(**sink, Context(), "default/g/p.git/A/001.refs", "refs"));
    ASSERT_FALSE(Put(**sink, Context(), "default/g/p.git/A/001.bundle", std::string(6 << 20, 'b')));
    ASSERT_FALSE(Put(**sink, Context(), "default/g/p.git/B/002.refs", ""));
    ASSERT_FALSE(Put(**sink, Context(), "default/g/p-old.git/A/001.refs", "old"));
    ASSERT_FALSE(Put(**sink, Context(), "manifests/default/g/p.git/A.toml", "x"));
    EXPECT_EQ(Get(**sink, "default/g/p.git/A/001.refs"), "refs");
    EXPECT_EQ(Get(**sink, "default/g/p.git/A/001.bundle"), std::string(6 << 20, 'b'));
    EXPECT_EQ(Get(**sink, "default/g/p.git/B/002.refs"), "");
    EXPECT_EQ((*sink)->Exists(Context(), "default/g/p.git/A/001.refs"), true);
    EXPECT_EQ((*sink)->Exists(Context(), "default/g/p.git/A/002.refs"), false);

    // Listed under a prefix at every depth, times and all.
    EXPECT_THAT(Keys(**sink, "default/g/p.git/"),
                ElementsAre("default/g/p.git/A/001.bundle", "default/g/p.git/A/001.refs", "default/g/p.git/B/002.refs"));
    EXPECT_THAT(Keys(**sink, "default/g/p"), ::testing::SizeIs(4));
    EXPECT_THAT(Keys(**sink, "nothing/here/"), ElementsAre());
    EXPECT_THAT(Keys(**sink, ""), ::testing::SizeIs(5));

    // A missing key, in the words of the sink.
    Result<std::string> missing = Get(**sink, "default/g/p.git/Z/001.refs");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "sink: new reader for \"default/g/p.git/Z/001.refs\": doesn't exist");
    EXPECT_TRUE(Is(missing.error(), ErrDoesntExist));

    // Signed URLs where the kind has them: fetched, and refused once tampered.
    Result<std::string> signedURL = (*sink)->SignedURL(Context(), "default/g/p.git/A/001.refs", 10 * kMinute);
    if (!kind.tamper) {
      EXPECT_FALSE(signedURL);
    } else {
      ASSERT_TRUE(signedURL) << signedURL.error().Message();
      auto transport = httpclient::NewTransport();
      auto fetch = [&](const std::string& u) {
        httpclient::Request req;
        req.url = u;
        return transport->RoundTrip(req);
      };
      Result<httpclient::Response> got = fetch(*signedURL);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->status_code, 200);
      EXPECT_EQ(got->body, "refs");
      const std::string tampered = kind.tamper(*signedURL);
      ASSERT_NE(tampered, *signedURL);
      got = fetch(tampered);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->status_code, 403);
    }

    // A missing bucket is an error of the store, never a missing object.
    if (!kind.missingBucket.empty()) {
      Result<std::shared_ptr<Sink>> gone = ResolveSink(Context(), kind.missingBucket);
      ASSERT_TRUE(gone) << gone.error().Message();
      if (kind.name == "directory") ASSERT_FALSE(os::RemoveAll(kind.missingBucket));
      Result<std::string> read = Get(**gone, "k");
      ASSERT_FALSE(read);
      EXPECT_FALSE(Is(read.error(), ErrDoesntExist)) << read.error().Message();
      EXPECT_THAT(read.error().Message(), HasSubstr("does not exist"));
      Result<bool> exists = (*gone)->Exists(Context(), "k");
      EXPECT_FALSE(exists) << *exists;
      Error err;
      EXPECT_THAT(Keys(**gone, "", &err), ElementsAre());
      EXPECT_THAT(err.Message(), HasSubstr("does not exist"));
    }
    EXPECT_FALSE((*sink)->Close());
  }
  bucket::ListPageSize = savedPageSize;
}

// A writer whose context ends stores nothing and keeps the older object;
// a large object is read in flat memory.
TEST_F(SinkKinds, CancelledUploadsAndLargeReads) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    Result<std::shared_ptr<Sink>> sink = ResolveSink(Context(), kind.location);
    ASSERT_TRUE(sink) << sink.error().Message();
    ASSERT_FALSE(Put(**sink, Context(), "kept", "older"));

    // Dropped by the context or by the writer's own Abort.
    for (const bool abort : {false, true}) {
      for (const std::string key : {"kept", "new"}) {
        SCOPED_TRACE(abort ? "aborted" : "cancelled");
        auto [ctx, cancel] = WithCancel(Context());
        Result<std::unique_ptr<bucket::ObjectWriter>> w = (*sink)->GetWriter(ctx, key);
        ASSERT_TRUE(w) << w.error().Message();
        const std::string mib(1 << 20, 'x');
        for (int i = 0; i < 20; ++i) ASSERT_FALSE((*w)->Write(mib));
        if (abort) {
          // The S3 emulator cannot drop a multipart upload; what it keeps
          // is checked below all the same.
          Error err = (*w)->Abort();
          if (kind.name != "s3") EXPECT_FALSE(err) << err.Message();
          EXPECT_TRUE((*w)->Close());
        } else {
          cancel();
          EXPECT_TRUE((*w)->Close());
        }
      }
    }
    EXPECT_EQ(Get(**sink, "kept"), "older");
    EXPECT_EQ((*sink)->Exists(Context(), "new"), false);

    if (!kind.flatMemory) continue;
    constexpr int64_t kSize = int64_t{1} << 30;
    {
      Result<std::unique_ptr<bucket::ObjectWriter>> w = (*sink)->GetWriter(Context(), "large");
      ASSERT_TRUE(w) << w.error().Message();
      const std::string chunk(4 << 20, 'l');
      for (int64_t n = 0; n < kSize; n += chunk.size()) ASSERT_FALSE((*w)->Write(chunk));
      ASSERT_FALSE((*w)->Close());
    }
    ResetPeakRSS();
    const int64_t before = PeakRSS();
    Result<std::unique_ptr<ReadCloser>> r = (*sink)->GetReader(Context(), "large");
    ASSERT_TRUE(r) << r.error().Message();
    DiscardWriter discard;
    Result<int64_t> n = Copy(discard, **r);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, kSize);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine keeps freed memory resident: the bound
    // holds for the plain build.
    EXPECT_LT(PeakRSS() - before, 64 << 20);
#else
    (void)before;
#endif
    EXPECT_FALSE((*r)->Close());
  }
}

TEST(ResolveSinkTest, Schemes) {
  testhelper::TempDir dir;
  // A plain path and a file URL are the same directory, created 0700.
  const std::string path = dir.Join("new/backups");
  Result<std::shared_ptr<Sink>> plain = ResolveSink(Context(), path);
  ASSERT_TRUE(plain) << plain.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_FALSE(Put(**plain, Context(), "a/b", "c"));
  Result<std::shared_ptr<Sink>> file = ResolveSink(Context(), "FILE://" + path);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(Get(**file, "a/b"), "c");
  // Writes leave no temporary file behind.
  EXPECT_THAT(*os::ReadDirNames(dir.Join("new/backups/a")), ElementsAre("b"));
  EXPECT_FALSE((*file)->SignedURL(Context(), "a/b", kMinute));

  const struct {
    std::string location, message;
  } failures[] = {
      {"ftp://x", "unsupported sink URI scheme: \"ftp\""},
      {"blob+ftp://x", "unsupported sink URI scheme: \"ftp\""},
      // A kind that cannot open says why.
      {"blob+gs://", "failed to create object storage sink: sink: open bucket: gs bucket: no bucket name"},
      {"azblob://", "failed to create object storage sink: sink: open bucket: azblob bucket: no container name"},
      {"s3://", "failed to create object storage sink: sink: open bucket: s3 bucket: no bucket name"},
      {dir.Write("file", "") + "/sub", "failed to create object storage sink: stat sink path: "},
  };
  for (const auto& c : failures) {
    Result<std::shared_ptr<Sink>> sink = ResolveSink(Context(), c.location);
    ASSERT_FALSE(sink) << c.location;
    EXPECT_THAT(sink.error().Message(), HasSubstr(c.message));
  }
  Result<std::shared_ptr<Sink>> mem = ResolveSink(Context(), "Blob+MEM://");
  EXPECT_TRUE(mem) << mem.error().Message();

  // The checksum rule of stores that speak S3.
  const struct {
    std::string in, out;
  } s3[] = {
      {"s3://b?endpoint=http://h:1&region=r",
       "s3://b?endpoint=http%3A%2F%2Fh%3A1&region=r&request_checksum_calculation=when_required"},
      {"s3://b?endpoint=http://h:1&request_checksum_calculation=when_supported",
       "s3://b?endpoint=http://h:1&request_checksum_calculation=when_supported"},
      {"s3://b?region=r", "s3://b?region=r"},
      {"s3://b?endpoint=", "s3://b?endpoint="},
  };
  for (const auto& c : s3) EXPECT_EQ(withS3DefaultChecksumCalculation(c.in), c.out);
}

TEST(ListIteratorTest, EmptyAndErrors) {
  Result<std::shared_ptr<Sink>> sink = ResolveSink(Context(), "mem://");
  ASSERT_TRUE(sink);
  ListIterator empty = (*sink)->List("none/");
  EXPECT_FALSE(empty.Next(Context()));
  EXPECT_FALSE(empty.Err());
  EXPECT_EQ(empty.ModTime(), std::chrono::system_clock::time_point());

  ASSERT_FALSE(Put(**sink, Context(), "a", ""));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  ListIterator cancelled = (*sink)->List("");
  EXPECT_FALSE(cancelled.Next(ctx));
  EXPECT_TRUE(Is(cancelled.Err(), ErrCanceled));
  // An error sticks.
  EXPECT_FALSE(cancelled.Next(Context()));
}

}  // namespace
}  // namespace ostrel::backup

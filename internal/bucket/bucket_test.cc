#include "internal/bucket/bucket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/os.h"
#include "internal/bucket/internal.h"
#include "internal/httpclient/httpclient.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/s3rver.h"

namespace ostrel::bucket {
namespace {

using ::testing::HasSubstr;

std::string Read(Bucket& b, const std::string& key) {
  Result<std::unique_ptr<ReadCloser>> r = b.NewReader(Context(), key);
  if (!r) return "<" + r.error().Message() + ">";
  StringWriter out;
  EXPECT_TRUE(Copy(out, **r).has_value());
  (void)(*r)->Close();
  return out.str();
}

Error Put(Bucket& b, const std::string& key, const std::string& data, bool abort = false) {
  Result<std::unique_ptr<ObjectWriter>> w =
      b.NewWriter(Context(), key, {.CacheControl = "no-store, no-transform", .ContentType = "application/octet-stream"});
  if (!w) return w.error();
  // In pieces, as a bundle arrives.
  for (size_t i = 0; i < data.size(); i += 1 << 20) {
    if (Error err = (*w)->Write(std::string_view(data).substr(i, 1 << 20))) return err;
  }
  return abort ? (*w)->Abort() : (*w)->Close();
}

// What every kind of bucket does alike: objects appear whole at Close, an
// aborted writer leaves the key as it was, a missing key is not found.
// abortMayFail: the emulator cannot drop a multipart upload; the object
// must stay as it was all the same.
void ObjectsAppearWholeOrNotAtAll(Bucket& b, size_t big, bool abortMayFail = false) {
  const std::string first(big, 'a'), second = "second";
  EXPECT_EQ(b.Exists(Context(), "default/g/r.git/uri/default.bundle"), false);
  EXPECT_EQ(Read(b, "default/g/r.git/uri/default.bundle"), "<object not found>");

  ASSERT_FALSE(Put(b, "default/g/r.git/uri/default.bundle", first));
  EXPECT_EQ(b.Exists(Context(), "default/g/r.git/uri/default.bundle"), true);
  EXPECT_TRUE(Read(b, "default/g/r.git/uri/default.bundle") == first);

  Error aborted = Put(b, "default/g/r.git/uri/default.bundle", second + first, /*abort=*/true);
  if (!abortMayFail) {
    ASSERT_FALSE(aborted) << aborted.Message();
  }
  EXPECT_TRUE(Read(b, "default/g/r.git/uri/default.bundle") == first);
  ASSERT_FALSE(Put(b, "default/g/r.git/uri/default.bundle", second));
  EXPECT_EQ(Read(b, "default/g/r.git/uri/default.bundle"), second);
  ASSERT_FALSE(Put(b, "empty", ""));
  EXPECT_EQ(Read(b, "empty"), "");
}

TEST(BucketTest, MemAndFileBuckets) {
  testhelper::TempDir dir;
  for (const std::string& raw : {std::string("mem://"), "file://" + dir.Mkdir("objects")}) {
    SCOPED_TRACE(raw);
    Result<std::shared_ptr<Bucket>> b = OpenBucket(Context(), raw);
    ASSERT_TRUE(b) << b.error().Message();
    ObjectsAppearWholeOrNotAtAll(**b, 3 << 20);
    EXPECT_FALSE((*b)->SignedURL(Context(), "empty", 10 * kMinute));
  }
  // No temporary file is left beside the objects, and no key leaves the
  // directory.
  EXPECT_EQ(testhelper::ReadFile(dir.Join("objects/default/g/r.git/uri/default.bundle")), "second");
  EXPECT_THAT(*os::ReadDirNames(dir.Join("objects/default/g/r.git/uri")), ::testing::ElementsAre("default.bundle"));
  Result<std::shared_ptr<Bucket>> b = OpenBucket(Context(), "file://" + dir.Join("objects"));
  EXPECT_THAT(Put(**b, "../outside", "x").Message(), HasSubstr("invalid object key"));
}

TEST(BucketTest, OpeningFailures) {
  const struct {
    std::string url, message;
  } cases[] = {
      {"gs://bundles", "no driver registered for \"gs\""},
      {"gs://user:secret@bundles", "\"gs://[FILTERED]@bundles\""},
      {"file:///nonexistent/dir", "is not a directory"},
      {"s3://?region=x", "no bucket name"},
  };
  for (const auto& c : cases) {
    Result<std::shared_ptr<Bucket>> b = OpenBucket(Context(), c.url);
    ASSERT_FALSE(b) << c.url;
    EXPECT_THAT(b.error().Message(), HasSubstr(c.message));
    EXPECT_THAT(b.error().Message(), ::testing::Not(HasSubstr("secret")));
  }
  EXPECT_EQ(Redacted("s3://key:secret@bucket/x?y=z"), "s3://[FILTERED]@bucket/x?y=z");
  EXPECT_EQ(Redacted("s3://bucket?endpoint=http://a@b"), "s3://bucket?endpoint=http://a@b");
}

TEST(S3Test, AgainstTheEmulator) {
  if (std::string why = testhelper::S3rverUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Result<std::unique_ptr<testhelper::S3rver>> emulator = testhelper::StartS3rver("bundles");
  ASSERT_TRUE(emulator) << emulator.error().Message();
  Result<std::shared_ptr<Bucket>> b = OpenBucket(Context(), (*emulator)->URL());
  ASSERT_TRUE(b) << b.error().Message();
  // Larger than one part: a multipart upload, also when aborted.
  ObjectsAppearWholeOrNotAtAll(**b, 9 << 20, /*abortMayFail=*/true);

  Result<std::string> signed_url = (*b)->SignedURL(Context(), "default/g/r.git/uri/default.bundle", 10 * kMinute);
  ASSERT_TRUE(signed_url) << signed_url.error().Message();
  EXPECT_THAT(*signed_url, HasSubstr("X-Amz-Expires=600"));
  auto transport = httpclient::NewTransport();
  auto get = [&](const std::string& url) {
    httpclient::Request req;
    req.url = url;
    return transport->RoundTrip(req);
  };
  Result<httpclient::Response> got = get(*signed_url);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status_code, 200);
  EXPECT_TRUE(got->body == "second");
  // The emulator saw the download (it logs a request after answering it).
  const std::string downloaded = "default.bundle?X-Amz-Algorithm=AWS4-HMAC-SHA256";
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       (*emulator)->Log().find(downloaded) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE((*emulator)->Log().find(downloaded), std::string::npos) << (*emulator)->Log().substr(0, 2000);
}

// The emulator does not check version-4 signatures, so the signing is
// checked against the worked examples of the S3 documentation.
TEST(S3Test, SignaturesOfTheDocumentedExamples) {
  const V4Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", ""};
  const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(V4Authorization(creds, "GET", "/test.txt", "",
                            {{"host", "examplebucket.s3.amazonaws.com"},
                             {"range", "bytes=0-9"},
                             {"x-amz-content-sha256", emptyHash},
                             {"x-amz-date", "20130524T000000Z"}},
                            emptyHash, "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(V4PresignedURL(creds, "https", "examplebucket.s3.amazonaws.com", "/test.txt", "20130524T000000Z", 86400),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-"
            "Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

}  // namespace
}  // namespace ostrel::bucket

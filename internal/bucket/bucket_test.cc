#include "internal/bucket/bucket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "internal/base/os.h"
#include "internal/bucket/internal.h"
#include "internal/httpclient/httpclient.h"
#include "internal/testhelper/env.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/gcs.h"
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

std::vector<std::string> Keys(Bucket& b, const std::string& prefix) {
  std::unique_ptr<ListIterator> it = b.List(prefix);
  std::vector<std::string> keys;
  for (Result<ListObject> obj = it->Next(Context()); obj; obj = it->Next(Context())) keys.push_back(obj->Key);
  return keys;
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
    // A writer under way shows in no listing, whatever it spools into.
    Result<std::unique_ptr<ObjectWriter>> w = (*b)->NewWriter(Context(), "default/g/r.git/next/x.bundle", {});
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->Write("under way"));
    EXPECT_THAT(Keys(**b, "default/g/r.git/"), ::testing::ElementsAre("default/g/r.git/uri/default.bundle"));
    ASSERT_FALSE((*w)->Close());
    EXPECT_THAT(Keys(**b, "default/g/r.git/"),
                ::testing::ElementsAre("default/g/r.git/next/x.bundle", "default/g/r.git/uri/default.bundle"));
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
      {"ftp://bundles", "no driver registered for \"ftp\""},
      {"ftp://user:secret@bundles", "\"ftp://[FILTERED]@bundles\""},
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

// Times of listings: RFC 3339 in UTC, within what the clock can hold.
TEST(BucketTest, TimesOfListings) {
  using std::chrono::system_clock;
  Result<system_clock::time_point> t = ParseRFC3339("2026-01-02T03:04:05.678Z");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), 1767323045678);
  for (const char* bad : {"4052-01-02T03:04:06Z", "1600-01-01T00:00:00Z", "2026-01-02T03:04:05+01:00", "yesterday"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  t = ParseHTTPDate("Fri, 02 Jan 2026 03:04:05 GMT");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), 1767323045);
  for (const char* bad : {"Sat, 02 Jan 4052 03:04:05 GMT", "Fri, 02 Jan 2026 03:04:05 CET", ""}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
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

TEST(GCSTest, AgainstTheFake) {
  Result<std::unique_ptr<testhelper::GCSFake>> fake = testhelper::StartGCSFake();
  ASSERT_TRUE(fake) << fake.error().Message();
  (*fake)->CreateBucket("bundles");
  Result<std::shared_ptr<Bucket>> b = OpenBucket(Context(), (*fake)->URL("bundles"));
  ASSERT_TRUE(b) << b.error().Message();
  // Larger than one chunk: a resumable upload of several, also when aborted,
  // which cancels the upload session.
  ObjectsAppearWholeOrNotAtAll(**b, 17 << 20);
  EXPECT_EQ((*fake)->OpenUploads(), 0);
  // One token serves every request while it is valid.
  EXPECT_EQ((*fake)->TokensIssued(), 1);

  // A service that keeps only part of each chunk gets the rest again.
  (*fake)->CreateBucket("short");
  Result<std::shared_ptr<Bucket>> shortKept = OpenBucket(Context(), (*fake)->URL("short"));
  ASSERT_TRUE(shortKept) << shortKept.error().Message();
  (*fake)->KeepChunksShort(true);
  ObjectsAppearWholeOrNotAtAll(**shortKept, 17 << 20);
  (*fake)->KeepChunksShort(false);
  // An upload session elsewhere would get the token: nothing is sent there.
  (*fake)->PlaceUploadsOn("http://127.0.0.2:1");
  const std::string elsewhere = Put(**b, "elsewhere", "x").Message();
  EXPECT_THAT(elsewhere, HasSubstr("is not on " + (*fake)->Endpoint()));
  EXPECT_THAT(elsewhere, HasSubstr("upload_id=[FILTERED]\""));
  (*fake)->PlaceUploadsOn("");
  EXPECT_EQ(b->get()->Exists(Context(), "elsewhere"), false);

  // Keys with characters a path escapes, and names the service refuses.
  ASSERT_FALSE(Put(**b, "a b/c%2Fd?e#f+g", "odd"));
  EXPECT_EQ(Read(**b, "a b/c%2Fd?e#f+g"), "odd");
  EXPECT_THAT(Put(**b, "bad\xff", "x").Message(), HasSubstr("is not valid UTF-8"));
  EXPECT_THAT((*b)->SignedURL(Context(), "k", 8 * 24 * kHour).error().Message(), HasSubstr("is not between"));

  // A service gone in the middle of an upload: the error does not show the
  // session's URL, with which anybody could go on uploading.
  testhelper::ScopedEnv keep("GOOGLE_APPLICATION_CREDENTIALS", (*fake)->CredentialsFile());
  Result<std::unique_ptr<testhelper::GCSFake>> gone = testhelper::StartGCSFake();
  ASSERT_TRUE(gone) << gone.error().Message();
  (*gone)->CreateBucket("bundles");
  Result<std::shared_ptr<Bucket>> goneBucket = OpenBucket(Context(), (*gone)->URL("bundles"));
  ASSERT_TRUE(goneBucket) << goneBucket.error().Message();
  Result<std::unique_ptr<ObjectWriter>> w = (*goneBucket)->NewWriter(Context(), "k", {.BufferSize = 256 << 10});
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Write(std::string(300 << 10, 'x')));
  gone->reset();
  const std::string failed = (*w)->Close().Message();
  EXPECT_THAT(failed, HasSubstr("upload_id=[FILTERED]")) << failed;
}

// What the service refuses, and what is refused before asking it.
TEST(GCSTest, CredentialsAndEndpoints) {
  Result<std::unique_ptr<testhelper::GCSFake>> fake = testhelper::StartGCSFake();
  ASSERT_TRUE(fake) << fake.error().Message();
  (*fake)->CreateBucket("bundles");
  testhelper::TempDir dir;
  const std::string user = dir.Write("user.json", R"({"type":"authorized_user","refresh_token":"r"})");
  const std::string endpoint = "&endpoint=" + (*fake)->Endpoint();
  const struct {
    std::optional<std::string> credentials;
    std::string url;
    // Where it fails: at opening, or at the first request.
    std::string atOpen, atRequest;
  } cases[] = {
      {std::nullopt, "gs://bundles?x=y" + endpoint, "no credentials: set GOOGLE_APPLICATION_CREDENTIALS", ""},
      {dir.Join("none.json"), "gs://bundles?x=y" + endpoint, "gs bucket: read credentials: ", ""},
      {user, "gs://bundles?x=y" + endpoint, "only \"service_account\" is supported", ""},
      {std::nullopt, "gs://bundles?endpoint=ftp://h", "invalid endpoint \"ftp://h\"", ""},
      {std::nullopt, "gs://bundles?endpoint=http://u:p@h", "invalid endpoint", ""},
      // Tokens travel in the clear only to this machine.
      {std::nullopt, "gs://bundles?endpoint=http://storage.example.com", "plain HTTP only to a loopback address", ""},
      {dir.Write("far.json", R"({"type":"service_account","client_email":"a@b","private_key":"k",)"
                             R"("token_uri":"http://oauth.example.com/token"})"),
       "gs://bundles?x=y" + endpoint, "plain HTTP only to a loopback address", ""},
      {std::nullopt, "gs://bundles?access_id=a" + endpoint + "&anonymous=true", "go together", ""},
      // A key the token endpoint does not know gets no token.
      {(*fake)->ForeignCredentialsFile(), "gs://bundles?x=y" + endpoint, "",
       "gs: token: 400 Bad Request: invalid_grant: Invalid JWT Signature."},
      // Without a token, the service refuses.
      {std::nullopt, "gs://bundles?anonymous=true" + endpoint, "",
       "gs: GET \"k\": 401 Unauthorized: Anonymous caller does not have storage.objects.get access."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    testhelper::ScopedEnv env("GOOGLE_APPLICATION_CREDENTIALS", c.credentials);
    Result<std::shared_ptr<Bucket>> b = OpenBucket(Context(), c.url);
    if (!c.atOpen.empty()) {
      ASSERT_FALSE(b);
      EXPECT_THAT(b.error().Message(), HasSubstr(c.atOpen));
      continue;
    }
    ASSERT_TRUE(b) << b.error().Message();
    Result<bool> exists = (*b)->Exists(Context(), "k");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().Message(), c.atRequest);
  }
  // Anonymous access cannot sign.
  Result<std::shared_ptr<Bucket>> anonymous = OpenBucket(Context(), "gs://bundles?anonymous=true" + endpoint);
  ASSERT_TRUE(anonymous);
  EXPECT_THAT((*anonymous)->SignedURL(Context(), "k", kMinute).error().Message(), HasSubstr("no key to sign URLs"));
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

// Measured clones and pushes: through the test bridge in front of a running
// server (both object formats, both Git builds), and against small HTTP
// services in the test for what the server never answers (statuses,
// gzipped advertisements, redirects).
#include "internal/git/stats/http_clone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/bridged_repo.h"
#include "internal/testhelper/gzip.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"
#include "internal/wendex/wendextest/fake.h"

namespace ostrel::stats {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A pkt-line starts with four hexadecimal digits that count themselves as well as the payload:
// "NAK\n" has 4 bytes, so it becomes "0008NAK\n", and "done\n" becomes "0009done\n".
std::string Pkt(std::string_view payload) { return Sprintf("%04x", payload.size() + 4) + std::string(payload); }

using testhelper::Gzip;

// Gives each test a served repository repo_ with known references, and a working copy work_ that
// can run ahead of it. A later commit() changes work_ alone; it reaches repo_ by the push under
// test.
class HTTPCloneTest : public testhelper::BridgedRepoTest {
 protected:
  void SetUp() override {
    // A fatal failure inside Start would only leave Start itself; the macro makes SetUp return
    // too, so the git commands below don't run without their repositories.
    ASSERT_NO_FATAL_FAILURE(Start({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR}));
    commit("a.txt", "one\n");
    // Branching between the two commits leaves feature at the first commit while main moves on to
    // the second.
    git({"-C", work_, "branch", "feature"});
    commit("b.txt", "two\n");
    // The tag must be annotated (-a): only a tag object of its own is advertised with a second,
    // peeled "v1^{}" entry.
    git({"-C", work_, "-c", "user.name=J", "-c", "user.email=j@example.com", "tag", "-a", "-m", "v1", "v1"});
    // Adds a reference that is neither branch nor tag, so the clone test can tell what is
    // advertised from what is wanted.
    git({"-C", work_, "-c", "user.name=J", "-c", "user.email=j@example.com", "notes", "add", "-m", "note"});
    git({"-C", work_, "push", "--quiet", repo_, "main", "feature", "v1", "refs/notes/commits"});
  }

  std::string rev(const std::string& repo, const std::string& name) {
    return git({"-C", repo, "rev-parse", "--verify", name});
  }
  // The pack of what now has and old has not.
  std::string packBetween(const std::string& old, const std::string& now) {
    // The name is fixed, so a second call in the same test writes to the same path.
    const std::string path = dir_.Join("push.pack");
    // The "^" line excludes what is reachable from old, so the pack carries only the objects the
    // push adds.
    writePack(path, now + "\n^" + old + "\n");
    return path;
  }
};

TEST_P(HTTPCloneTest, ClonesEveryBranchAndTag) {
  StringWriter out;
  auto clone = PerformHTTPClone(Context(), url(), "", "", &out);
  ASSERT_TRUE(clone) << clone.error().Message();

  const HTTPReferenceDiscovery& d = clone->ReferenceDiscovery;
  EXPECT_EQ(d.HTTPStatus(), 200);
  std::vector<std::string> names;
  for (const Reference& r : d.Refs()) names.push_back(r.Name);
  EXPECT_THAT(names, Contains("refs/notes/commits"));
  EXPECT_THAT(names, Contains("refs/tags/v1^{}"));
  EXPECT_THAT(d.Caps(), Contains("object-format=" + hash()));
  EXPECT_GT(d.FirstGitPacket().Nanoseconds(), 0);
  // The three moments are measured from one start and must not run backwards: response header,
  // first packet, end of body.
  EXPECT_GE(d.ResponseBody(), d.FirstGitPacket());
  EXPECT_GE(d.FirstGitPacket(), d.ResponseHeader());

  const HTTPFetchPack& f = clone->FetchPack;
  EXPECT_EQ(f.HTTPStatus(), 200);
  // main, feature, the tag and its peeled entry; not HEAD, not the notes.
  EXPECT_EQ(f.RefsWanted(), 4);
  EXPECT_GT(f.NAK().Nanoseconds(), 0);
  // A band without packets reports the most negative duration, so this comparison also fails when
  // no pack data came.
  EXPECT_GE(f.BandFirstPacket("pack"), f.NAK());
  EXPECT_GE(f.ResponseBody(), f.BandFirstPacket("pack"));
  EXPECT_EQ(f.BandPackets("error"), 0);
  // The pack band holds the pack of every wanted object.
  auto pack = testhelper::Run({"/bin/sh", "-c",
                               Sprintf("'%[1]s' -C '%[2]s' rev-list --objects --branches --tags | "
                                       "'%[1]s' -C '%[2]s' pack-objects --stdout --delta-base-offset",
                                       testhelper::GitPath(), repo_)});
  ASSERT_TRUE(pack) << pack.error().Message();
  // Packing again need not give the same bytes, so the sizes may differ by a tenth: for a pack of
  // 1000 bytes, 900 to 1100 pass. The band's size leaves out the band bytes, which makes it
  // comparable to a bare pack.
  EXPECT_NEAR(static_cast<double>(f.BandPayloadSize("pack")), static_cast<double>(pack->size()),
              0.1 * static_cast<double>(pack->size()));
  // The size includes the four header digits, so a packet at this limit has 65516 bytes of
  // payload, band byte included.
  EXPECT_LE(f.LargestPacketSize(), 65520);

  EXPECT_THAT(out.str(), ::testing::StartsWith("---\n--- GET " + url() + "/info/refs?service=git-upload-pack\n---\n"));
  EXPECT_THAT(out.str(), HasSubstr("---\n--- POST " + url() + "/git-upload-pack\n---\n"));
  EXPECT_THAT(out.str(), HasSubstr("response code: 200\n"));
  EXPECT_THAT(out.str(), HasSubstr("response header: map["));
}

TEST_P(HTTPCloneTest, PushMovesTheReference) {
  // Read before the push, as the old value is sent in the command and also bounds the pack.
  const std::string old = rev(repo_, "main");
  const std::string now = commit("c.txt", "three\n");
  const std::string pack = packBetween(old, now);
  auto file = os::Open(pack);
  ASSERT_TRUE(file);
  auto objectHash = git::ObjectHashByFormat(hash());
  ASSERT_TRUE(objectHash);
  StringWriter out;
  auto push = PerformHTTPPush(Context(), url(), "", "", *objectHash,
                              {{git::ReferenceName("refs/heads/main"), git::ObjectID(old), git::ObjectID(now)}},
                              file->get(), &out);
  ASSERT_TRUE(push) << push.error().Message();
  EXPECT_EQ(rev(repo_, "main"), now);
  EXPECT_THAT(out.str(), ::testing::StartsWith("---\n--- git-send-pack " + url() + "/git-receive-pack\n---\n"
                                               "response code: 200\n"));
  // Receive-pack sends its status report in the band named "pack"; no pack data comes back from a
  // push.
  EXPECT_GT(push->SendPack.BandPayloadSize("pack"), 0);
  EXPECT_GE(push->SendPack.ResponseBody(), push->SendPack.BandFirstPacket("pack"));
}

TEST_P(HTTPCloneTest, PushRefusedByAHookFails) {
  // A failing pre-receive hook refuses the whole push, yet the HTTP exchange itself succeeds. The
  // refusal can only be seen in the "ng" line of the report.
  customHook("pre-receive", "echo refused >&2; exit 1");
  const std::string old = rev(repo_, "main");
  const std::string now = commit("c.txt", "three\n");
  auto file = os::Open(packBetween(old, now));
  ASSERT_TRUE(file);
  auto push = PerformHTTPPush(Context(), url(), "", "", *git::ObjectHashByFormat(hash()),
                              {{git::ReferenceName("refs/heads/main"), git::ObjectID(old), git::ObjectID(now)}},
                              file->get(), nullptr);
  ASSERT_FALSE(push);
  // The text ends after the reference name because the reason that follows is Git's own wording.
  // The opening quote belongs to the %q of the parser's message.
  EXPECT_THAT(push.error().Message(),
              HasSubstr(R"(parsing packfile response: reference update failed: "ng refs/heads/main )"));
  EXPECT_EQ(rev(repo_, "main"), old);
}

TEST_P(HTTPCloneTest, StalledPackEndsAtTheDeadline) {
  bridge_->StallUploadPacks(200);
  // The deadline covers the whole clone, so it has to end a body that has stopped arriving, not
  // just a slow connection.
  auto [ctx, cancel] = WithTimeout(Context(), kSecond);
  auto clone = PerformHTTPClone(ctx, url(), "", "", nullptr);
  // Called after the clone has returned, so that the deadline and not this cancellation is what
  // ended it.
  cancel();
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error(), ErrDeadlineExceeded) << clone.error().Message();
  // The stall was one answer: the next clone gets the whole pack.
  auto again = PerformHTTPClone(Context(), url(), "", "", nullptr);
  ASSERT_TRUE(again) << again.error().Message();
}

// Each TEST_P above runs once per value, four times in all.
INSTANTIATE_TEST_SUITE_P(Formats, HTTPCloneTest,
                         ::testing::Values("sha1-prev", "sha1-master", "sha256-prev", "sha256-master"));

// A service on a port of its own, answered by the test's handlers.
class LocalService {
 public:
  LocalService() {
    // Binding happens here and not on the thread, so the port is known and URL() is usable as soon
    // as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the separate thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalService() {
    // Stopping comes first: it makes listen_after_bind return, without which join would wait
    // forever. The join in turn ends the thread's use of server_ before the members are destroyed.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server& server() { return server_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Forty hexadecimal digits, the length of a SHA-1 id. The tests give it to every reference, since
// no real object is looked up.
const std::string kOID(40, 'a');

// Builds the answer to GET /info/refs: the service line, a flush, one line per name and a final
// flush. The first name alone is followed by a NUL and the capabilities. For "HEAD" that line is
// 40 + 1 + 4 + 1 + 9 + 1 = 56 bytes, so its header reads "003c".
std::string Advertisement(const std::vector<std::string>& names) {
  std::string body = Pkt("# service=git-upload-pack\n") + "0000";
  for (size_t i = 0; i < names.size(); ++i) {
    // The NUL is built as a one-character string because a literal would end at it when converted.
    body += Pkt(kOID + " " + names[i] + (i == 0 ? std::string(1, '\0') + "multi_ack" : "") + "\n");
  }
  return body + "0000";
}

TEST(HTTPCloneServiceTest, DiscoveryStatusIsChecked) {
  LocalService svc;
  // The body stays empty. Had it been parsed, the error would be "received no references", so the
  // message below shows that the status decides.
  svc.server().Get("/r/info/refs", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  auto clone = PerformHTTPClone(Context(), svc.URL() + "/r", "", "", nullptr);
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().Message(), "git http get: unexpected http status: 401");
}

TEST(HTTPCloneServiceTest, GzippedAdvertisementAndNothingToWant) {
  LocalService svc;
  std::vector<httplib::Request> got;
  // The handlers run on threads of the server, so appends to got are guarded.
  std::mutex mu;
  svc.server().Get("/r/info/refs", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    got.push_back(req);
    res.set_header("Content-Encoding", "gzip");
    // Neither HEAD nor a notes reference is a branch or tag, which leaves nothing to want; the
    // POST is still sent.
    res.set_content(Gzip(Advertisement({"HEAD", "refs/notes/commits"})), "application/x-git-upload-pack-advertisement");
  });
  svc.server().Post("/r/git-upload-pack", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    got.push_back(req);
    res.set_content(Pkt("NAK\n") + Pkt("\x02progress\n") + "0000", "application/x-git-upload-pack-result");
  });
  StringWriter out;
  auto clone = PerformHTTPClone(Context(), svc.URL() + "/r", "jane", "s3cret", &out);
  ASSERT_TRUE(clone) << clone.error().Message();
  EXPECT_EQ(clone->ReferenceDiscovery.Refs().size(), 2u);
  EXPECT_EQ(clone->FetchPack.RefsWanted(), 0);
  // "progress\n" has 9 bytes; the band byte in front of it is not counted.
  EXPECT_EQ(clone->FetchPack.BandPayloadSize("progress"), 9);
  // No packet came on the pack band, and a moment that never happened is given as the lowest
  // 64-bit value.
  EXPECT_EQ(clone->FetchPack.BandFirstPacket("pack").Nanoseconds(), std::numeric_limits<int64_t>::min());

  // Must hold before the indexing below: got[0] is the GET and got[1] the POST.
  ASSERT_EQ(got.size(), 2u);
  for (const httplib::Request& req : got) {
    EXPECT_EQ(req.get_header_value("User-Agent"), "ostrel-debug");
    // Basic authentication is the base64 form of user and password joined by a colon; both
    // requests have to carry it.
    EXPECT_EQ(req.get_header_value("Authorization"), "Basic amFuZTpzM2NyZXQ=");
  }
  EXPECT_EQ(got[0].get_header_value("Accept-Encoding"), "deflate, gzip");
  EXPECT_EQ(got[0].get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(got[1].get_header_value("Content-Type"), "application/x-git-upload-pack-request");
  EXPECT_EQ(got[1].get_header_value("Content-Encoding"), "gzip");
  // The server's library inflated it: no want, a flush and "done".
  EXPECT_EQ(got[1].body, "00000009done\n");
  // Progress as it came, then a newline after the fetch.
  EXPECT_THAT(out.str(), HasSubstr("progress\n\n"));
}

// The first want carries the Git capabilities of the exchange, and the
// object format of a repository that does not use SHA-1, as a push does.
TEST(HTTPCloneServiceTest, FirstWantNamesAnObjectFormatOtherThanSHA1) {
  // Begins with a blank because it is appended straight to the object id of the first want.
  const std::string caps =
      " multi_ack_detailed no-done side-band-64k thin-pack ofs-delta deepen-since deepen-not agent=git/2.21.0";
  struct Case {
    std::string advertised;  // the capabilities of the first reference line
    std::string wantCaps;
  };
  // A missing object-format means SHA-1, as does an explicit one, and neither is echoed. The last
  // case also shows that the server's agent is not copied into the request. The list is the same
  // although the service advertises little of it.
  const std::vector<Case> cases = {
      {"multi_ack", caps},
      {"multi_ack object-format=sha1", caps},
      {"multi_ack object-format=sha256 agent=git/2.47", caps + " object-format=sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advertised);
    LocalService svc;
    std::string body;
    svc.server().Get("/r/info/refs", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(Pkt("# service=git-upload-pack\n") + "0000" +
                          Pkt(kOID + " refs/heads/main" + std::string(1, '\0') + c.advertised + "\n") +
                          Pkt(kOID + " refs/tags/v1\n") + "0000",
                      "application/x-git-upload-pack-advertisement");
    });
    svc.server().Post("/r/git-upload-pack", [&](const httplib::Request& req, httplib::Response& res) {
      body = req.body;
      res.set_content(Pkt("NAK\n") + "0000", "application/x-git-upload-pack-result");
    });
    auto clone = PerformHTTPClone(Context(), svc.URL() + "/r", "", "", nullptr);
    ASSERT_TRUE(clone) << clone.error().Message();
    // Only the first want has capabilities. Both references share one id and still give two want
    // lines, so duplicates are not merged.
    EXPECT_EQ(body, Pkt("want " + kOID + c.wantCaps + "\n") + Pkt("want " + kOID + "\n") + "0000" + Pkt("done\n"));
  }
}

TEST(HTTPCloneServiceTest, RedirectsStayWithinTheOrigin) {
  // Declared before svc, whose redirect handler refers to it, and therefore destroyed after it.
  LocalService other;
  std::atomic<int> otherRequests = 0;
  other.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++otherRequests;
    // A proper advertisement, so that following the redirect would not fail merely on what it
    // finds here.
    res.set_content(Advertisement({"refs/heads/main"}), "application/x-git-upload-pack-advertisement");
  });
  LocalService svc;
  svc.server().Get("/moved/info/refs", [&](const httplib::Request& req, httplib::Response& res) {
    // A path without a host keeps the origin, so this redirect is to be followed.
    res.set_redirect("/r/info/refs?service=git-upload-pack");
  });
  svc.server().Get("/r/info/refs", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(Advertisement({"refs/heads/main"}), "application/x-git-upload-pack-advertisement");
  });
  svc.server().Get("/away/info/refs", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.URL() + "/r/info/refs?service=git-upload-pack");
  });
  // Registered under /moved and not /r: the POST goes to the URL the caller gave, not to where the
  // GET was redirected.
  svc.server().Post("/moved/git-upload-pack", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Pkt("NAK\n") + Pkt("\x01PACK") + "0000", "application/x-git-upload-pack-result");
  });

  auto moved = PerformHTTPClone(Context(), svc.URL() + "/moved", "jane", "s3cret", nullptr);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->FetchPack.BandPayloadSize("pack"), 4);

  auto away = PerformHTTPClone(Context(), svc.URL() + "/away", "jane", "s3cret", nullptr);
  ASSERT_FALSE(away);
  // The foreign redirect is not followed, so its own status comes back as the unexpected one.
  // Another port is enough to make another origin.
  EXPECT_EQ(away.error().Message(), "git http get: unexpected http status: 302");
  EXPECT_EQ(otherRequests, 0);
}

TEST(HTTPCloneServiceTest, CredentialsOfTheURLAreNotPrinted) {
  LocalService svc;
  svc.server().Get("/r/info/refs", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  StringWriter out;
  const std::string url = "http://jane:s3cret@" + svc.URL().substr(7) + "/r";
  auto clone = PerformHTTPClone(Context(), url, "", "", &out);
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().Message(), "git http get: unexpected http status: 500");
  EXPECT_THAT(out.str(), Not(HasSubstr("s3cret")));
  // The user name is replaced together with the password, while the rest of the trace line stays.
  EXPECT_THAT(out.str(), HasSubstr("--- GET http://[FILTERED]@"));
}

TEST(HTTPCloneServiceTest, PushAnswersAndFailures) {
  LocalService svc;
  // The handler holds these by reference, so each step below sets its answer before it pushes.
  // Each push has returned before the next change.
  std::string answer;
  int status = 200;
  std::string body;
  svc.server().Post("/r/git-receive-pack", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    res.status = status;
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(answer), "application/x-git-receive-pack-result");
  });
  // Sixty-four digits make SHA-256 ids; an old id of zeros asks for the reference to be created.
  const std::string zero(64, '0'), one(64, '1');
  const std::vector<PushCommand> cmds = {
      {git::ReferenceName("refs/heads/main"), git::ObjectID(zero), git::ObjectID(one)}};
  StringReader pack("PACK-bytes");

  answer = Pkt("\x01" + Pkt("unpack ok\n") + Pkt("ok refs/heads/main\n"));
  auto push = PerformHTTPPush(Context(), svc.URL() + "/r", "", "", git::ObjectHashSHA256, cmds, &pack, nullptr);
  ASSERT_TRUE(push) << push.error().Message();
  // The command is a pkt-line without newline, with its capabilities after a NUL. The pack follows
  // the flush as raw bytes, outside pkt-line framing.
  EXPECT_EQ(body, Pkt(zero + " " + one + " refs/heads/main" + std::string(1, '\0') +
                      "side-band-64k report-status delete-refs object-format=sha256") +
                      "0000PACK-bytes");

  answer = Pkt("\x04x");
  push = PerformHTTPPush(Context(), svc.URL() + "/r", "", "", git::ObjectHashSHA256, cmds, nullptr, nullptr);
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().Message(), "parsing packfile response: converting band: invalid band index: 4");

  // The answer still has the invalid band, so getting the status message shows that the status is
  // checked before the body is parsed.
  status = 403;
  push = PerformHTTPPush(Context(), svc.URL() + "/r", "", "", git::ObjectHashSHA256, cmds, nullptr, nullptr);
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().Message(), "unexpected HTTP status: 403");

  // Nothing is expected to listen on port 1, so the connection itself fails. Only the start of the
  // message is compared, as the rest depends on the platform.
  push = PerformHTTPPush(Context(), "http://127.0.0.1:1/r", "", "", git::ObjectHashSHA256, cmds, nullptr, nullptr);
  ASSERT_FALSE(push);
  EXPECT_THAT(push.error().Message(), HasSubstr("creating send-pack request: POST "));
}

}  // namespace
}  // namespace ostrel::stats

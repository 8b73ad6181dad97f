// A measured smart-HTTP clone (stats::PerformHTTPClone: the advertisement,
// then the upload-pack POST parsed as it arrives) of a repository of a few
// hundred MiB, through the test bridge in front of a running server, against
// a plain libcurl POST of the same upload-pack request whose answer is read
// to its end and dropped, in the same run.
//
// Rounds alternate which goes first. Each prints the plain POST's time over
// the measured clone's (1.0: measuring costs nothing; the aim is at least
// 0.9); the end prints the ratio's median and range.
//
//   http_clone_bench [MiB] [rounds]
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "bench/benchkit_ostrel.h"
#include "internal/base/format.h"
#include "internal/git/pktline/pktline.h"
#include "internal/git/stats/http_clone.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gzip.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"

namespace {

namespace bench = ::ostrel::bench;
using bench::Fail;

// A bare repository at path holding mib files of 1 MiB that do not
// compress, one commit each, packed as a served repository is.
void CreateRepository(const std::string& path, int mib) {
  bench::Must(ostrel::testhelper::InitBareRepo(path));
  uint64_t x = 88172645463325252ull;
  std::string script;
  for (int c = 0; c < mib; ++c) {
    std::string blob(1 << 20, '\0');
    for (char& ch : blob) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      ch = static_cast<char>(x);
    }
    script += ostrel::Sprintf(
        "commit refs/heads/main\ncommitter C O Mitter <c@example.com> %d +0000\ndata 4\nbig\n"
        "M 100644 inline file%04d.bin\ndata %d\n",
        1700000000 + c, c, blob.size());
    script += blob + "\n";
  }
  bench::Must(ostrel::testhelper::FastImport(path, script));
  bench::Output({ostrel::testhelper::GitPath(), "-C", path, "repack", "-a", "-d", "-b", "-q"});
}

size_t Drop(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

// The upload-pack request as the measured clone sends it, POSTed by plain
// libcurl; the bytes of the answer.
size_t PlainPost(const std::string& url, const std::string& body) {
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* h : {"User-Agent: ostrel-debug", "Content-Type: application/x-git-upload-pack-request",
                        "Accept: application/x-git-upload-pack-result", "Content-Encoding: gzip", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  size_t total = 0;
  curl_easy_setopt(c, CURLOPT_URL, (url + "/git-upload-pack").c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Drop);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) Fail(curl_easy_strerror(rc));
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto running = bench::StartOstrel();
  const ostrel::testhelper::OstrelProcess& server = *running;
  const std::string repo = server.storage() + "/repo.git";
  std::printf("creating a repository of %d MiB...\n", mib);
  CreateRepository(repo, mib);
  ostrel::testhelper::SmartHTTPBridge bridge(server.address());
  const std::string url = bridge.URL() + "/repo.git";

  // The request of the measured clone, taken from its advertisement.
  const auto first = bench::Must(ostrel::stats::PerformHTTPClone(ostrel::Context(), url, "", "", nullptr));
  std::string request;
  ostrel::StringWriter w;
  bool firstWant = true;
  for (const auto& ref : first.ReferenceDiscovery.Refs()) {
    if (!ref.Name.starts_with("refs/heads/") && !ref.Name.starts_with("refs/tags/")) continue;
    const std::string caps = firstWant ? " multi_ack_detailed no-done side-band-64k thin-pack ofs-delta deepen-since "
                                         "deepen-not agent=git/2.21.0"
                                       : "";
    (void)ostrel::pktline::WriteString(w, "want " + ref.Oid + caps + "\n");
    firstWant = false;
  }
  (void)ostrel::pktline::WriteFlush(w);
  (void)ostrel::pktline::WriteString(w, "done\n");
  const std::string body = ostrel::testhelper::Gzip(w.str());
  std::printf("pack band: %.1f MiB\n", first.FetchPack.BandPayloadSize("pack") / 1048576.0);

  std::vector<double> ratios;
  bench::RunRounds(
      rounds,
      {[&] { PlainPost(url, body); },
       [&] { (void)bench::Must(ostrel::stats::PerformHTTPClone(ostrel::Context(), url, "", "", nullptr)); }},
      bench::Order::kRotating, [&](int round, const bench::Times& t) {
        ratios.push_back(t[0] / t[1]);
        std::printf("round %d: plain POST %.3fs, measured clone %.3fs, ratio %.3f\n", round + 1, t[0], t[1],
                    ratios.back());
      });
  const bench::Summary s = bench::Summarize(ratios);
  std::printf("plain POST / measured clone: median %.3f (range %.3f-%.3f) over %d rounds\n", s.median, s.low, s.high,
              rounds);
  return 0;
}

// A fetch request as a client sends it to upload-pack, read by the
// negotiation parser in chunks of any size: it reads to the end of the
// stream whatever it meets, never counts more than the bytes it read, keeps
// its samples bounded and labels the counter only with known names.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/base/utf8.h"
#include "internal/git/stats/packfile_negotiation.h"

namespace stats = ostrel::stats;

namespace {

// Hands out its data at most `chunk` bytes per read, and says whether it
// was read to its end.
class ChunkedReader final : public ostrel::Reader {
 public:
  ChunkedReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  ostrel::Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) {
      ended_ = true;
      return std::unexpected(ostrel::ErrEOF);
    }
    const size_t n = std::min({buf.size(), chunk_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  bool ended() const { return ended_; }

 private:
  std::string_view data_;
  size_t chunk_;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const size_t chunk = in.Byte() + 1;
  const bool pipelineRefs = in.Bool();
  const std::string_view stream = in.Rest();

  ChunkedReader r(stream, chunk);
  stats::PackfileNegotiation n;
  std::vector<stats::PackfileNegotiationOption> opts;
  if (pipelineRefs) opts.push_back(stats::WithLsRefsPipelineRefPrefixes);
  (void)n.Parse(r, opts);

  FUZZ_CHECK(r.ended(), "the stream was not read to its end");
  FUZZ_CHECK(n.PayloadSize >= 0 && static_cast<size_t>(n.PayloadSize) <= stream.size(), "payload beyond the input");
  FUZZ_CHECK(n.Packets >= 0 && static_cast<size_t>(n.Packets) * 4 <= stream.size(), "more packets than headers");
  FUZZ_CHECK(n.Wants + n.Haves + n.Shallows + n.WantRefs + n.PipelineRefPrefixes <= n.Packets, "lines beyond packets");
  FUZZ_CHECK(n.WantsSample.size() <= 10 && n.WantRefsSample.size() <= 10, "a sample beyond 10 entries");
  for (const std::string& w : n.WantsSample) FUZZ_CHECK(w.size() <= 64, w);
  for (const std::string& ref : n.WantRefsSample) {
    FUZZ_CHECK(ref.size() <= 40 || (ref.size() <= 43 && ref.ends_with("...") &&
                                    ostrel::utf8::Valid(std::string_view(ref).substr(0, ref.size() - 3))),
               ref);
  }
  if (!pipelineRefs) FUZZ_CHECK(n.PipelineRefPrefixes == 0, "pipeline references counted without the option");
  const std::string_view label = stats::NegotiationCommandLabel(n.Command);
  FUZZ_CHECK(label == "ls-refs" || label == "fetch" || label == "object-info" || label == "bundle-uri" ||
                 label == "other",
             label);
  const std::string_view type = n.CloneType();
  FUZZ_CHECK(type == "full" || type == "fetch" || type == "shallow" || type == "partial", type);
  (void)n.ToProto();
  return 0;
}

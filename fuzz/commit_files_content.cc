// Base64 action content of a file commit, decoded while it is read: split
// over reads at any points, with line breaks anywhere, it decodes to what
// the whole text without line breaks decodes to, and fails where that
// fails.
#include <deque>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/base64.h"
#include "internal/ostrel/service/operations/content.h"

namespace {

// Gives out the pieces one per read.
class PieceReader final : public ostrel::Reader {
 public:
  explicit PieceReader(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  ostrel::Result<size_t> Read(std::span<char> buf) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) return std::unexpected(ostrel::ErrEOF);
    std::string& front = pieces_.front();
    const size_t n = std::min(buf.size(), front.size());
    front.copy(buf.data(), n);
    front.erase(0, n);
    return n;
  }

 private:
  std::deque<std::string> pieces_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  std::deque<std::string> pieces;
  std::string whole;
  while (!in.empty()) {
    const std::string piece(in.Piece());
    for (char c : piece) {
      if (c != '\r' && c != '\n') whole.push_back(c);
    }
    pieces.push_back(piece);
  }
  PieceReader source(pieces);
  auto reader = ostrel::operations::newBase64Reader(source);
  std::string out;
  ostrel::Error failed;
  char buf[7];
  for (;;) {
    auto n = reader->Read(buf);
    if (!n) {
      if (!ostrel::Is(n.error(), ostrel::ErrEOF)) failed = n.error();
      break;
    }
    FUZZ_CHECK(*n > 0 && *n <= sizeof buf, whole);
    out.append(buf, *n);
  }
  auto want = ostrel::base64::Decode(whole);
  FUZZ_CHECK(want.has_value() == !failed, whole);
  if (want) FUZZ_CHECK(*want == out, whole);
  return 0;
}

// The conflict-marker resolver over a conflicted file's bytes. The first
// byte chooses the options: bit 0 appends a line break, bit 1 gives the
// resolution different old and new paths (so the markers carry them), bit 2
// keeps theirs lines instead of ours, bit 3 answers every block with a
// choice that is no choice. Each block's ID is learnt from the resolver's
// own "missing resolution" error and added, until the file resolves or
// fails otherwise. What resolves is made only of the file's own lines,
// never more of them than the file has, each ended by the one line break
// when a break is appended.
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/git/conflict/resolve.h"

namespace {

constexpr std::string_view kMissing = "Missing resolution for section ID: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string content(in.Rest());

  ostrel::conflict::Resolution res;
  res.OldPath = "f.txt";
  res.NewPath = mode & 2 ? "g.txt" : "f.txt";
  const std::string choice = mode & 8 ? "HEAD" : (mode & 4 ? "origin" : "head");
  res.Sections["-"] = choice;

  ostrel::Result<std::string> got;
  for (int round = 0; round < 64; ++round) {
    ostrel::StringReader src(content);
    got = ostrel::conflict::Resolve(src, "o1", "t2", res.NewPath, res, mode & 1);
    if (got || !got.error().Message().starts_with(kMissing)) break;
    const std::string id = got.error().Message().substr(kMissing.size());
    if (res.Sections.contains(id)) {
      // Only a choice that is no choice is refused for a known block.
      FUZZ_CHECK(mode & 8, id);
      return 0;
    }
    res.Sections[id] = choice;
  }
  if (!got) return 0;
  FUZZ_CHECK(!content.empty() && content.size() <= ostrel::conflict::kMaxFileSize, *got);

  // The file's lines; the first that is no marker chooses the line break.
  const bool renamed = res.OldPath != res.NewPath;
  const std::set<std::string_view> markers = {renamed ? "<<<<<<< o1:f.txt" : "<<<<<<< o1", "=======",
                                              renamed ? ">>>>>>> t2:g.txt" : ">>>>>>> t2"};
  std::set<std::string_view> lines;
  std::string_view lineBreak;
  size_t count = 0;
  for (size_t pos = 0; pos < content.size(); ++count) {
    size_t lf = content.find('\n', pos);
    if (lf == std::string::npos) lf = content.size();
    std::string_view line(content.data() + pos, lf - pos);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    if (lineBreak.empty() && !markers.contains(line)) lineBreak = crlf ? "\r\n" : "\n";
    lines.insert(line);
    pos = lf + 1;
  }
  if (lineBreak.empty()) lineBreak = "\n";

  const std::string_view out = *got;
  std::string_view body = out;
  if (mode & 1) {
    FUZZ_CHECK(body.ends_with(lineBreak), std::string(out));
    body.remove_suffix(lineBreak.size());
  }
  if (body.empty()) return 0;
  size_t outLines = 0;
  for (size_t pos = 0;; ++outLines) {
    size_t next = body.find(lineBreak, pos);
    const std::string_view line = body.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    FUZZ_CHECK(lines.contains(line), std::string(line));
    if (next == std::string_view::npos) break;
    pos = next + lineBreak.size();
  }
  FUZZ_CHECK(outLines + 1 <= count, std::string(out));
  return 0;
}

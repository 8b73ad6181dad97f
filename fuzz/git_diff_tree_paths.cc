// `git diff-tree -z --stdin` output (single-parent and combined records,
// with and without commit IDs before them) through the changed-paths
// reader. Input: byte 0 chooses whether commit IDs are tracked; the rest is
// Git's output. Checks: each record gives as many entries as it has status
// letters, or an error; entries hold no NUL in their paths; commit IDs are
// whole hexadecimal-length words, and absent when not tracked.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/bufio.h"
#include "internal/base/io.h"
#include "internal/ostrel/service/diff/server.h"

namespace {

using ostrel::ChangedPaths;

// The status letters of the record at the front of rest (after its ":").
size_t statusLetters(std::string_view rest) {
  const std::string_view meta = rest.substr(0, rest.find('\0'));
  const size_t blank = meta.rfind(' ');
  const std::string_view last = blank == std::string_view::npos ? meta : meta.substr(blank + 1);
  size_t n = 0;
  for (char c : last) n += ostrel::service::diff::statusTypeMap.contains(c) ? 1 : 0;
  return n;
}

void checkEntry(const ChangedPaths& p, bool includeCommitID) {
  FUZZ_CHECK(p.path().find('\0') == std::string::npos, p.path());
  FUZZ_CHECK(p.old_path().find('\0') == std::string::npos, p.old_path());
  FUZZ_CHECK(p.old_blob_id().find(' ') == std::string::npos, p.old_blob_id());
  FUZZ_CHECK(p.new_blob_id().find(' ') == std::string::npos, p.new_blob_id());
  if (!includeCommitID) FUZZ_CHECK(p.commit_id().empty(), p.commit_id());
  FUZZ_CHECK(p.commit_id().empty() || p.commit_id().size() == 40 || p.commit_id().size() == 64, p.commit_id());
  FUZZ_CHECK(p.commit_id().find_first_of(std::string_view(" \t\n\r\v\f\0:", 8)) == std::string::npos,
             p.commit_id());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const bool includeCommitID = in.Bool();
  const std::string output(in.Rest());

  // The whole reader.
  {
    ostrel::StringReader src{output};
    ostrel::BufferedReader reader(src, 4096);
    (void)ostrel::service::diff::parsePaths(
        reader,
        [&](ChangedPaths p) {
          checkEntry(p, includeCommitID);
          return ostrel::Error();
        },
        includeCommitID);
  }

  // Record by record: as many entries as status letters.
  ostrel::StringReader src{output};
  ostrel::BufferedReader reader(src, output.size() + 1);
  for (size_t pos = 0;;) {
    std::string prefix;
    if (reader.ReadUntil(':', prefix)) return 0;
    pos += prefix.size();
    const size_t letters = statusLetters(std::string_view(output).substr(pos));
    const size_t before = reader.Buffered();
    auto paths = ostrel::service::diff::nextPath(reader, "");
    if (!paths) return 0;
    pos += before - reader.Buffered();
    FUZZ_CHECK(paths->size() == letters, output);
    for (const ChangedPaths& p : *paths) checkEntry(p, includeCommitID);
  }
}

// The output of the commit search's `log` runs as the commit service reads
// it: records framed by 0x01 (with short statistics), each cut into the
// commit ID, its trailers after a NUL byte, its decorations after 0x02 and
// its statistics line, which is parsed. Properties: the framing loses no
// byte of a cleanly read input, no record holds 0x01 or exceeds the record
// limit, each part stops at its separator, decorations never hold ", ",
// and parsed counts are never negative.
//
// The first byte picks which parts the format asked for.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/ostrel/service/commit/log_format.h"

using namespace ostrel::service::commit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t switches = in.Byte();
  const bool withStats = switches & 1, withRefs = switches & 2, withTrailers = switches & 4;
  const std::string output(in.Rest());

  ostrel::StringReader reader(output);
  ostrel::Scanner scanner(reader, withStats ? ostrel::SplitFunc(splitStat) : ostrel::SplitFunc(ostrel::ScanLines),
                          4096, kMaxLogRecordSize);
  std::string rebuilt;
  while (scanner.Scan()) {
    const std::string_view record = scanner.Bytes();
    FUZZ_CHECK(record.size() < kMaxLogRecordSize, "record over the limit");
    if (withStats) {
      FUZZ_CHECK(record.find('\x01') == std::string_view::npos, "record holds its frame byte");
      rebuilt += '\x01';
      rebuilt += record;
    }
    const logRecord parts = splitLogRecord(record, withStats, withRefs, withTrailers);
    if (withStats) FUZZ_CHECK(parts.oid.find('\n') == std::string::npos, "ID holds the statistics");
    if (withRefs) FUZZ_CHECK(parts.oid.find('\x02') == std::string::npos, "ID holds the decorations");
    if (withTrailers) FUZZ_CHECK(parts.oid.find('\0') == std::string::npos, "ID holds the trailers");
    if (!withStats) FUZZ_CHECK(!parts.stats, "statistics not asked for");
    if (parts.refs) {
      for (const std::string& ref : parseRefs(*parts.refs)) {
        FUZZ_CHECK(ref.find(", ") == std::string::npos, ref);
      }
    }
    if (parts.stats) {
      if (auto stat = parseStat(*parts.stats)) {
        FUZZ_CHECK(stat->changed_files() >= 0 && stat->additions() >= 0 && stat->deletions() >= 0, *parts.stats);
      }
    }
  }
  if (withStats && !scanner.Err()) FUZZ_CHECK(rebuilt == output, "framing lost bytes");
  return 0;
}

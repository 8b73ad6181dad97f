/*
 * Turns one `cat-file` header line into an ObjectInfo or an error. ParseObjectInfo takes the line
 * off the stream and drops its terminator, ParseObjectInfoLine is given it bare, and both end in
 * parseInfoLine, so they accept the same lines. Not-found replies are recognised before the ID and
 * size are checked.
 */
#include "internal/git/catfile/object_info.h"

#include <limits>
#include <string_view>

#include "internal/base/format.h"

namespace ostrel::catfile {
namespace {

// A signed decimal 64-bit number, with an optional sign.
Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
  // Accumulated as a negative number, whose range is one larger.
  int64_t value = 0;
  // Scanning goes on after an overflow, so a bad character later in the text is still reported as
  // invalid syntax.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
    const int digit = c - '0';
    // Division rounds toward zero, which gives the lowest value that can still take this digit.
    // After -922337203685477580 an 8 fits and makes the minimum, while a 9 moves the bound to
    // -922337203685477579 and overflows.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  // 9223372036854775808 fits only with a minus sign, as the minimum has no positive counterpart.
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return std::unexpected(Errorf("strconv.ParseInt: parsing %q: value out of range", text));
  }
  return negative ? value : -value;
}

Result<ObjectInfo> parseInfoLine(const git::ObjectHash& hash, std::string_view line) {
  // Tested before the split because an echoed revision may hold spaces: "HEAD:a b missing" gives
  // the revision "HEAD:a b".
  for (std::string_view reply : {std::string_view(" missing"), std::string_view(" ambiguous")}) {
    if (line.ends_with(reply)) return std::unexpected(NotFoundError(std::string(line.substr(0, line.size() - reply.size()))));
  }

  // Split at every single space; empty fields count.
  std::string_view fields[3];
  size_t count = 0;
  for (size_t pos = 0;;) {
    const size_t space = line.find(' ', pos);
    // Fields past the third are counted but not stored, so the count check below rejects the line.
    if (count < 3) fields[count] = line.substr(pos, space == std::string_view::npos ? space : space - pos);
    ++count;
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }

  if (count == 2 && fields[1] == "submodule") return std::unexpected(NotFoundError(std::string(fields[0])));
  if (count != 3) return std::unexpected(Errorf("invalid info line: %q", line));

  if (Error err = hash.ValidateHex(fields[0])) return std::unexpected(Errorf("parse object ID: %w", err));
  Result<int64_t> size = parseInt64(fields[2]);
  if (!size) return std::unexpected(Errorf("parse object size: %w", size.error()));
  return ObjectInfo(git::ObjectID(std::string(fields[0])), std::string(fields[1]), *size, hash.Format);
}

}  // namespace

Result<ObjectInfo> ParseObjectInfoLine(const git::ObjectHash& hash, std::string_view line) {
  return parseInfoLine(hash, line);
}

Result<ObjectInfo> ParseObjectInfo(const git::ObjectHash& hash, BufferedReader& r, bool nulTerminated) {
  const char terminator = nulTerminated ? '\0' : '\n';
  auto [line, err] = r.ReadSlice(terminator);
  if (!err) return parseInfoLine(hash, line.substr(0, line.size() - 1));

  // A line longer than the buffer (a long revision echoed back), or one the
  // stream ended in.
  std::string whole(line);
  // Only a full buffer is read on from, with the rest appended to the part already copied; another
  // error is returned.
  if (err == ErrBufferFull) err = r.ReadUntil(terminator, whole);
  if (err) return std::unexpected(Errorf("read info line: %w", err));
  whole.pop_back();
  return parseInfoLine(hash, whole);
}

}  // namespace ostrel::catfile

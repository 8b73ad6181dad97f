// Patch headers of files with any name: each name is written the way Git
// writes it in "diff --git" lines (in C-style quotes with escapes when it
// holds a control byte, a quote, a backslash, DEL or a byte of 0x80 or
// above; as it is otherwise), and the header must read back and match the
// file's old path, whatever " b/", quotes or escapes either name holds.
//   piece NUL   the old path
//   the rest    the new path
#include <optional>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/bufio.h"
#include "internal/base/io.h"
#include "internal/ostrel/diff/patch_reader.h"

namespace {

std::string gitQuoted(const std::string& prefix, std::string_view path) {
  bool quote = false;
  for (const unsigned char c : path) quote |= c < 0x20 || c == '"' || c == '\\' || c >= 0x7f;
  if (!quote) return prefix + std::string(path);
  std::string out = "\"" + prefix;
  for (const unsigned char c : path) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const std::string old_path(in.Piece());
  const std::string new_path(in.Rest());
  if (new_path.find('\0') != std::string::npos) return 0;
  const std::string line = "diff --git " + gitQuoted("a/", old_path) + " " + gitQuoted("b/", new_path) + "\n";

  ostrel::StringReader src(line);
  ostrel::BufferedReader r(src);
  std::optional<std::string> header;
  ostrel::Error err = ostrel::diff::internal::readDiffHeader(r, header);
  FUZZ_CHECK(!err && header.has_value(), line);
  FUZZ_CHECK(ostrel::diff::internal::headerHasOldPath(*header, old_path), line);
  return 0;
}

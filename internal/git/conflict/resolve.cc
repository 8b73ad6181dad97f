/*
 * Resolve reads the file into memory, parse splits it into lines tagged with their side and their
 * numbers in both versions, and a second pass keeps the lines whose side was chosen. Marker lines
 * are dropped while parsing, so the second pass recognises blocks by the tags alone. The parsed
 * lines are views into the content string, which therefore has to stay alive and unchanged until
 * the output is built.
 */
#include "internal/git/conflict/resolve.h"

#include <openssl/sha.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/format.h"

namespace ostrel::conflict {

const Error ErrUnmergeableFile = NewError("merging is not supported for file");
const Error ErrUnexpectedDelimiter = NewError("unexpected conflict delimiter");
const Error ErrMissingEndDelimiter = NewError("missing last delimiter");

namespace {

// Where the parser stands: outside any block, in a block's ours or theirs
// part, or past a line that begins with a backslash, after which the rest
// of the file is read as plain lines that are never written out.
enum class section { outside, ours, theirs, afterBackslash };

struct line {
  uint64_t oldIndex = 0;  // in the theirs version: common and theirs lines count
  uint64_t newIndex = 0;  // in the ours version: common and ours lines count
  std::string_view payload;
  bool crlf = false;
  section sect = section::outside;
  // The first line recorded after a start marker.
  bool startsBlock = false;
};

// Wraps the sentinel with %w, so callers can still match it with Is while the message names the
// path.
Error parseError(std::string_view path, const Error& sentinel) {
  return Errorf("resolve: parse conflict for %q: %w", path, sentinel);
}

// Reads src to its end, keeping at most limit bytes.
Result<std::string> readLimited(Reader& src, size_t limit) {
  std::string buf(limit, '\0');
  size_t n = 0;
  // A Read may return fewer bytes than asked for, so reading goes on until the limit or the end of
  // input. Reaching the limit is no error here; the caller judges the size.
  while (n < limit) {
    Result<size_t> got = src.Read(std::span<char>(buf.data() + n, limit - n));
    if (!got) {
      if (Is(got.error(), ErrEOF)) break;
      return std::unexpected(got.error());
    }
    n += *got;
  }
  buf.resize(n);
  return buf;
}

// Both counters start at 1. For "a", then a block with "ours" and "theirs", the pairs (old, new)
// are a (1,1), ours (2,2), theirs (2,3), and the line after the block gets (3,3).
Result<std::vector<line>> parse(std::string_view content, std::string_view path, const std::string& start,
                                const std::string& end) {
  constexpr std::string_view middle = "=======";
  std::vector<line> lines;
  section state = section::outside;
  uint64_t oldIndex = 1, newIndex = 1;
  bool blockStarted = false;

  size_t pos = 0;
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    // A last line without a line feed still counts; content that ends in one yields no extra empty
    // line.
    if (lf == std::string_view::npos) lf = content.size();
    std::string_view text = content.substr(pos, lf - pos);
    pos = lf + 1;
    bool crlf = false;
    // The carriage return goes before the marker comparisons, so markers in a CRLF file are
    // recognised as well.
    if (!text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
      crlf = true;
    }

    // Markers match only as whole lines; one with a trailing space is ordinary content. They must
    // come in the order start, middle, end.
    if (text == start) {
      if (state != section::outside) return std::unexpected(parseError(path, ErrUnexpectedDelimiter));
      state = section::ours;
      blockStarted = true;
      continue;
    }
    if (text == middle) {
      if (state != section::ours) return std::unexpected(parseError(path, ErrUnexpectedDelimiter));
      state = section::theirs;
      continue;
    }
    if (text == end) {
      if (state != section::theirs) return std::unexpected(parseError(path, ErrUnexpectedDelimiter));
      state = section::outside;
      continue;
    }
    // The exchange hands the flag to one line only. If the ours part is empty, that is the first
    // theirs line.
    line l{.oldIndex = oldIndex, .newIndex = newIndex, .payload = text, .crlf = crlf,
           .startsBlock = std::exchange(blockStarted, false)};
    // The backslash line itself advances neither counter. No later line leaves this state, and any
    // marker after it is an error.
    if (!text.empty() && text.front() == '\\') {
      state = section::afterBackslash;
      l.sect = state;
      lines.push_back(l);
      continue;
    }
    l.sect = state;
    lines.push_back(l);
    // Common lines advance both counters, ours lines only the new one and theirs lines only the
    // old one.
    if (state != section::theirs) ++newIndex;
    if (state != section::ours) ++oldIndex;
  }
  if (state == section::ours || state == section::theirs) {
    return std::unexpected(parseError(path, ErrMissingEndDelimiter));
  }
  return lines;
}

}  // namespace

std::string SectionID(std::string_view path, uint64_t oldIndex, uint64_t newIndex) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest);
  std::string id;
  id.reserve(2 * SHA_DIGEST_LENGTH + 24);
  constexpr char hex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    id += hex[b >> 4];
    id += hex[b & 0xf];
  }
  return id + "_" + std::to_string(oldIndex) + "_" + std::to_string(newIndex);
}

Result<std::string> Resolve(Reader& src, std::string_view ours, std::string_view theirs, std::string_view path,
                            const Resolution& resolution, bool appendNewLine) {
  // The one byte beyond the maximum tells a file of exactly kMaxFileSize bytes from a larger one.
  Result<std::string> content = readLimited(src, kMaxFileSize + 1);
  if (!content) return std::unexpected(content.error());
  if (content->empty() || content->size() > kMaxFileSize) {
    return std::unexpected(parseError(path, ErrUnmergeableFile));
  }
  // Comes after the size check, so an empty or oversized file is refused even when whole content
  // is supplied, but before parsing, so markers are not examined.
  if (resolution.Sections.empty()) return resolution.Content;

  std::string start = "<<<<<<< " + std::string(ours);
  std::string end = ">>>>>>> " + std::string(theirs);
  if (resolution.OldPath != resolution.NewPath) {
    start = Sprintf("%s:%s", start, resolution.OldPath);
    end = Sprintf("%s:%s", end, resolution.NewPath);
  }

  Result<std::vector<line>> lines = parse(*content, path, start, end);
  if (!lines) return std::unexpected(lines.error());

  std::vector<std::string_view> chosen;
  std::string sectionID;
  for (const line& l : *lines) {
    if (l.sect == section::outside) {
      chosen.push_back(l.payload);
      sectionID.clear();
      continue;
    }
    // The ID is fixed at the block's first line and kept for its other lines, whose own numbers
    // would give a different one. startsBlock renews it when two blocks touch and no outside line
    // has cleared it.
    if (sectionID.empty() || l.startsBlock) {
      sectionID = SectionID(path, l.oldIndex, l.newIndex);
    }
    auto choice = resolution.Sections.find(sectionID);
    // The comparison is case-sensitive. IDs in Sections that match no block are ignored.
    if (choice == resolution.Sections.end() || (choice->second != "head" && choice->second != "origin")) {
      return std::unexpected(Errorf("Missing resolution for section ID: %s", sectionID));
    }
    if ((choice->second == "head" && l.sect == section::ours) ||
        (choice->second == "origin" && l.sect == section::theirs)) {
      chosen.push_back(l.payload);
    }
  }

  // One style serves the whole output, so mixed line endings come out uniform.
  const std::string_view lineBreak = !lines->empty() && lines->front().crlf ? "\r\n" : "\n";
  std::string out;
  out.reserve(content->size() + lineBreak.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    // Breaks go between lines only, so the output ends without one unless appendNewLine is set.
    if (i > 0) out += lineBreak;
    out += chosen[i];
  }
  if (appendNewLine) out += lineBreak;
  return out;
}

}  // namespace ostrel::conflict

/*
 * Lays out a header and rows as aligned text. Append fits each row to the header's column count;
 * Render then wraps the cells into lines, measures the widest line per column over header and
 * body, and only then composes the output, since the first border already needs the final widths.
 * Wrapping and padding both count code points through Width, which keeps columns aligned when a
 * cell holds multi-byte characters.
 */
#include "internal/texttable/texttable.h"

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"

namespace ostrel::texttable {
namespace {

// The number of UTF-8 code points of s.
size_t Width(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is two bytes but counts
  // as one.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A cell as lines of at most max code points, broken at blanks.
std::vector<std::string> Wrap(const std::string& cell, size_t max) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = cell.find('\n', start);
    std::string_view part = std::string_view(cell).substr(start, end == std::string::npos ? end : end - start);
    if (Width(part) <= max) {
      lines.emplace_back(part);
    } else {
      std::string line;
      size_t at = 0;
      // The bound is inclusive so that a part ending in a blank still yields its last, empty word;
      // that search finds no further blank and ends the loop.
      while (at <= part.size()) {
        size_t blank = part.find(' ', at);
        std::string_view word = part.substr(at, blank == std::string_view::npos ? blank : blank - at);
        // With max 10, "one two three four" breaks after "one two", as 7 + 1 + 5 is 13, while
        // "three four" is exactly 10 and fits. The empty check keeps an overlong first word from
        // leaving a blank line before it.
        if (!line.empty() && Width(line) + 1 + Width(word) > max) {
          lines.push_back(line);
          line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        if (blank == std::string_view::npos) break;
        at = blank + 1;
      }
      lines.push_back(line);
    }
    // Tested after a line was added, so an empty cell still gives one empty line.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Error Table::Append(std::vector<std::string> row) {
  // Rows are checked against the header as it is now, so SetHeader has to come first; before it, a
  // row with any cell fails.
  if (row.size() > header_.size()) {
    return Errorf("row of %d cells in a table of %d columns", row.size(), header_.size());
  }
  row.resize(header_.size());
  rows_.push_back(std::move(row));
  return Error();
}

Error Table::Render() {
  if (header_.empty()) return Error();
  using Lines = std::vector<std::vector<std::string>>;  // per cell, its lines
  auto split = [this](const std::vector<std::string>& row, bool header) {
    Lines cells;
    for (const std::string& cell : row) {
      cells.push_back(Wrap(header && style_.upper_case_header ? Upper(cell) : cell, style_.max_width));
    }
    return cells;
  };
  const Lines head = split(header_, true);
  std::vector<Lines> body;
  for (const auto& row : rows_) body.push_back(split(row, false));

  std::vector<size_t> widths(header_.size(), 0);
  auto measure = [&widths](const Lines& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      for (const std::string& line : cells[i]) widths[i] = std::max(widths[i], Width(line));
    }
  };
  measure(head);
  for (const Lines& row : body) measure(row);

  std::string out;
  auto border = [&] {
    if (!style_.borders) return;
    out += '+';
    for (size_t w : widths) out += std::string(w + 2, '-') + '+';
    out += '\n';
  };
  auto write = [&](const Lines& cells) {
    size_t height = 0;
    for (const auto& lines : cells) height = std::max(height, lines.size());
    for (size_t l = 0; l < height; ++l) {
      std::string line = style_.borders ? "|" : "";
      for (size_t i = 0; i < cells.size(); ++i) {
        const std::string text = l < cells[i].size() ? cells[i][l] : "";
        // Cannot underflow: widths[i] was measured over these same lines, and missing lines are
        // empty.
        const std::string pad(widths[i] - Width(text), ' ');
        if (style_.borders) {
          line += " " + text + pad + " |";
        } else {
          // The last column gets no padding, so it adds no trailing blanks.
          line += (i > 0 ? "   " : "") + text + (i + 1 < cells.size() ? pad : "");
        }
      }
      out += line + '\n';
    }
  };
  border();
  write(head);
  border();
  for (const Lines& row : body) write(row);
  // Without rows, the border below the header already closes the table.
  if (!body.empty()) border();
  return out_.Write(out);
}

}  // namespace ostrel::texttable

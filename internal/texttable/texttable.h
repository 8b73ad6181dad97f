// A text table for command-line output: a header row and rows of cells in
// aligned columns.
//
// The default (bordered) style, as Render writes it:
//
//   +-----------+--------------+
//   | MIGRATION | APPLIED      |
//   +-----------+--------------+
//   | 1_first   | no           |
//   | 2_second  | a long cell  |
//   |           | wrapped      |
//   +-----------+--------------+
//
//   - every cell has one blank of padding on each side and is aligned left;
//   - header cells are written in upper case;
//   - a column is as wide as its widest line (widths count UTF-8 code
//     points);
//   - a cell longer than the maximum width (60 by default) is wrapped at
//     blanks onto further lines of its row; a single word longer than that
//     stays whole;
//   - no table is drawn without a header and rows; a header alone is drawn
//     with its borders.
// Without borders the same columns are separated by three blanks and the
// border lines are left out.
//
// Thread safety: a Table belongs to one thread.
#ifndef OSTREL_INTERNAL_TEXTTABLE_TEXTTABLE_H_
#define OSTREL_INTERNAL_TEXTTABLE_TEXTTABLE_H_

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::texttable {

struct Style {
  bool borders = true;
  size_t max_width = 60;
  bool upper_case_header = true;
};

class Table {
 public:
  explicit Table(Writer& out, Style style = {}) : out_(out), style_(style) {}

  void SetHeader(std::vector<std::string> header) { header_ = std::move(header); }
  // Adds a row; a row with more cells than the header fails, a shorter one
  // is filled with empty cells.
  Error Append(std::vector<std::string> row);
  // Writes the table; the writer's error.
  Error Render();

 private:
  Writer& out_;
  Style style_;
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace ostrel::texttable

#endif  // OSTREL_INTERNAL_TEXTTABLE_TEXTTABLE_H_

/*
 * Reads a small YAML subset into a tree of nodes. Parse first cuts the text into lines, dropping
 * blank and comment lines and measuring indentation; the parser then works through that list with
 * one cursor, pos_. Blocks recurse by indentation: sequence and mapping take the lines at their
 * own depth and leave the cursor on the first line that is not theirs, for the caller to take or
 * refuse. Values on one line go through inlineValue and scalar, which do not move the cursor. The
 * first error ends the parse.
 */
#include "internal/ostrel/linguist/yaml.h"

#include <cstdint>

namespace ostrel::linguist::yaml {

// Searches in file order, so the first of two equal keys wins. Nodes of other kinds have no
// entries and give nullptr; the pointer refers into this node and lasts only as long as its
// entries stay unchanged.
const Node* Node::Get(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> Node::Strings() const {
  if (kind == Kind::Scalar) return {scalar};
  std::vector<std::string> out;
  for (const Node& item : items) {
    if (item.kind == Kind::Scalar) out.push_back(item.scalar);
  }
  return out;
}

namespace {

// text has no spaces at either end and is not empty; number counts from 1 and includes skipped
// lines, so it matches the input.
struct line {
  size_t indent;
  std::string text;
  size_t number;
};

class parser {
 public:
  explicit parser(std::vector<line> lines) : lines_(std::move(lines)) {}

  Result<Node> document() {
    if (lines_.empty()) return Node{};
    Result<Node> root = block(0, lines_[0].indent);
    if (!root) return root;
    // Lines are left over when one is indented less than the first, or when the kind changes at
    // the same depth, as in "a: 1" followed by "- b".
    if (pos_ < lines_.size()) return fail(lines_[pos_], "unexpected indentation");
    return root;
  }

 private:
  static std::unexpected<Error> fail(const line& l, std::string_view why) {
    return std::unexpected(Errorf("yaml line %d: %s", int64_t(l.number), std::string(why)));
  }
  static bool isItem(std::string_view text) { return text == "-" || text.starts_with("- "); }

  // Where the key of a mapping entry ends (the ":" followed by a space or
  // the end), outside quotes; npos when text is no entry.
  static size_t keyEnd(std::string_view text) {
    if (text.empty() || text.front() == '\'' || text.front() == '"' || text.front() == '[') return std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
      // In "a:b: c" the colon at 1 is followed by a letter and belongs to the key; the one at 3
      // ends it.
      if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) return i;
      if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == '#') return std::string_view::npos;
    }
    return std::string_view::npos;
  }

  Result<Node> block(size_t, size_t indent) {
    if (isItem(lines_[pos_].text)) return sequence(indent);
    return mapping(indent);
  }

  Result<Node> sequence(size_t indent) {
    Node node;
    node.kind = Node::Kind::Sequence;
    while (pos_ < lines_.size() && lines_[pos_].indent == indent && isItem(lines_[pos_].text)) {
      line& l = lines_[pos_];
      size_t skip = 1;
      while (skip < l.text.size() && l.text[skip] == ' ') ++skip;
      // A copy, because l.text is overwritten with it below. For "- name: x" at indent 2, skip is
      // 2, so the line becomes "name: x" at indent 4 and following lines at indent 4 join the same
      // mapping. The cursor stays on the line, which block then reads.
      const std::string rest = l.text.substr(skip);
      if (rest.empty()) {
        ++pos_;
        if (pos_ < lines_.size() && lines_[pos_].indent > indent) {
          Result<Node> child = block(pos_, lines_[pos_].indent);
          if (!child) return child;
          node.items.push_back(std::move(*child));
        } else {
          node.items.push_back(Node{});
        }
        continue;
      }
      if (keyEnd(rest) != std::string_view::npos || isItem(rest)) {
        // "- key: value": a mapping (or sequence) whose first line starts
        // after the dash.
        l.indent += skip;
        l.text = rest;
        Result<Node> child = block(pos_, l.indent);
        if (!child) return child;
        node.items.push_back(std::move(*child));
        continue;
      }
      Result<Node> value = inlineValue(l, rest);
      if (!value) return value;
      node.items.push_back(std::move(*value));
      ++pos_;
    }
    return node;
  }

  Result<Node> mapping(size_t indent) {
    Node node;
    node.kind = Node::Kind::Mapping;
    while (pos_ < lines_.size() && lines_[pos_].indent == indent && !isItem(lines_[pos_].text)) {
      // The reference stays good after pos_ moves on, as lines_ does not change size while
      // parsing.
      const line& l = lines_[pos_];
      const size_t end = keyEnd(l.text);
      if (end == std::string_view::npos) return fail(l, "expected a key");
      Result<Node> key = scalar(l, l.text.substr(0, end));
      if (!key) return key;
      std::string rest = l.text.substr(end + 1);
      while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      ++pos_;
      if (!rest.empty() && rest.front() != '#') {
        Result<Node> value = inlineValue(l, rest);
        if (!value) return value;
        node.entries.push_back(Entry{key->scalar, std::move(*value)});
        continue;
      }
      // A sequence may start at the key's own depth; a line there that is no item is the next key,
      // and this one gets a null value.
      if (pos_ < lines_.size() &&
          (lines_[pos_].indent > indent || (lines_[pos_].indent == indent && isItem(lines_[pos_].text)))) {
        Result<Node> child = block(pos_, lines_[pos_].indent);
        if (!child) return child;
        node.entries.push_back(Entry{key->scalar, std::move(*child)});
      } else {
        node.entries.push_back(Entry{key->scalar, Node{}});
      }
    }
    // Reached for example by "a: 1" with a deeper line under it: an inline value cannot also have
    // a block.
    if (pos_ < lines_.size() && lines_[pos_].indent > indent) return fail(lines_[pos_], "unexpected indentation");
    return node;
  }

  Result<Node> inlineValue(const line& l, std::string_view text) {
    if (text.front() != '[') return scalar(l, text);
    Node node;
    node.kind = Node::Kind::Sequence;
    size_t i = 1;
    while (true) {
      while (i < text.size() && text[i] == ' ') ++i;
      if (i >= text.size()) return fail(l, "unterminated flow sequence");
      // Checked at the start of each round, so both "[]" and a comma before the bracket are
      // accepted.
      if (text[i] == ']') {
        ++i;
        break;
      }
      size_t start = i;
      // Quoted text is only scanned for its end here, so that a comma or bracket inside does not
      // split the item; scalar decodes the slice, quotes included.
      if (text[i] == '\'' || text[i] == '"') {
        const char quote = text[i++];
        while (i < text.size()) {
          if (text[i] == '\\' && quote == '"') {
            // Steps over the escaped character, so an escaped quote does not end the item. This
            // may take i past the end, which the check after the loop catches.
            i += 2;
            continue;
          }
          if (text[i] == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
              i += 2;
              continue;
            }
            break;
          }
          ++i;
        }
        if (i >= text.size()) return fail(l, "unterminated quoted scalar");
        ++i;
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != ']') ++i;
      }
      Result<Node> item = scalar(l, text.substr(start, i - start));
      if (!item) return item;
      node.items.push_back(std::move(*item));
      while (i < text.size() && text[i] == ' ') ++i;
      if (i < text.size() && text[i] == ',') ++i;
    }
    std::string_view rest = text.substr(i);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != '#') return fail(l, "text after flow sequence");
    return node;
  }

  static Result<Node> scalar(const line& l, std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    Node node;
    node.kind = Node::Kind::Scalar;
    // Nothing between two commas gives null, not an empty string; a pair of quotes gives the empty
    // string.
    if (text.empty()) return Node{};
    if (text.front() == '\'') {
      size_t i = 1;
      for (; i < text.size(); ++i) {
        if (text[i] == '\'') {
          // 'it''s' reads as it's: the step here and the loop's own step pass both quotes.
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            node.scalar.push_back('\'');
            ++i;
            continue;
          }
          break;
        }
        node.scalar.push_back(text[i]);
      }
      if (i >= text.size()) return fail(l, "unterminated quoted scalar");
      return trailing(l, text.substr(i + 1), std::move(node));
    }
    if (text.front() == '"') {
      size_t i = 1;
      for (; i < text.size() && text[i] != '"'; ++i) {
        char c = text[i];
        if (c == '\\') {
          if (++i >= text.size()) return fail(l, "escape at end of scalar");
          switch (text[i]) {
            case 'n': c = '\n'; break;
            case 't': c = '\t'; break;
            case '\\': case '"': case '/': case ' ': c = text[i]; break;
            default: return fail(l, "unsupported escape");
          }
        }
        node.scalar.push_back(c);
      }
      if (i >= text.size()) return fail(l, "unterminated quoted scalar");
      return trailing(l, text.substr(i + 1), std::move(node));
    }
    // A # begins a comment only after a space: "a#b" stays whole, "a #b" becomes "a".
    if (const size_t hash = text.find(" #"); hash != std::string_view::npos) text = text.substr(0, hash);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    node.scalar = std::string(text);
    return node;
  }

  static Result<Node> trailing(const line& l, std::string_view rest, Node node) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != '#') return fail(l, "text after quoted scalar");
    return node;
  }

  std::vector<line> lines_;
  size_t pos_ = 0;
};

}  // namespace

Result<Node> Parse(std::string_view text) {
  std::vector<line> lines;
  size_t number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r' || raw.back() == '\t')) raw.remove_suffix(1);
    size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    const std::string_view body = raw.substr(indent);
    if (body.empty() || body.front() == '#' || (indent == 0 && (body == "---" || body == "..."))) continue;
    // A line of tabs alone was already emptied above. Depth is counted in spaces, so a tab before
    // the text would make it wrong.
    if (body.front() == '\t') return std::unexpected(Errorf("yaml line %d: tab indentation", int64_t(number)));
    lines.push_back(line{indent, std::string(body), number});
  }
  return parser(std::move(lines)).document();
}

}  // namespace ostrel::linguist::yaml

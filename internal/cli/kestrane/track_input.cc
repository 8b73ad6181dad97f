// The input of track-repositories: its lines, their decoding and the
// checks of the paths they name.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/cli/kestrane/repositories.h"

namespace ostrel::cli::kestrane {

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly. The size test has to come first: std::equal is given no end for b and would read past a
// shorter one.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// nlohmann's texts begin with "[json.exception.<kind>.<id>] ".
std::string parseErrorText(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

Error checkRepositoryPath(std::string_view what, const std::string& path) {
  if (path.find('\0') != std::string::npos || path.find('\n') != std::string::npos) {
    return Errorf("%s %q holds a NUL or a line feed", what, path);
  }
  if (!path.empty() && path.front() == '/') return Errorf("%s %q is absolute", what, path);
  // Compares whole components, so "a..b" passes and "a/.." does not: the slash is at 1, at becomes
  // 2, and the two bytes from there are "..". A last component has no slash, so the end of the
  // path stands in for it and the next at ends the loop.
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (std::string_view(path).substr(at, slash - at) == "..") return Errorf("%s %q holds \"..\"", what, path);
    at = slash + 1;
  }
  if (const std::string clean = filepath::Clean(path); clean != path) {
    return Errorf("%s %q is not in its cleaned form %q", what, path, clean);
  }
  return Error();
}

// Returns the next line without its line ending, or nullopt once the input is used up. A last line
// without a line feed still counts. The buffer position and eof_ outlive the call, so the rest of
// a block serves the following calls.
Result<std::optional<inputLines::Line>> inputLines::Next() {
  Line line;
  size_t total = 0;
  bool started = false;
  for (;;) {
    if (pos_ == end_) {
      if (eof_) break;
      auto n = r_.Read(buf_);
      if (!n) {
        // A read failure discards whatever part of the line was already gathered.
        if (!Is(n.error(), ErrEOF)) return std::unexpected(n.error());
        eof_ = true;
        break;
      }
      pos_ = 0;
      end_ = *n;
    }
    started = true;
    const char* begin = buf_.data() + pos_;
    const char* stop = buf_.data() + end_;
    const char* nl = std::find(begin, stop, '\n');
    const size_t len = static_cast<size_t>(nl - begin);
    // One byte beyond the limit is kept: it may be the carriage return
    // that is dropped.
    if (line.text.size() < maxInputLine + 1) {
      line.text.append(begin, std::min(len, maxInputLine + 1 - line.text.size()));
    }
    // Counts the bytes that are not kept too. An overlong line is thus consumed up to its line
    // feed in bounded memory, and the next call starts on a fresh line.
    total += len;
    pos_ += len;
    if (nl != stop) {
      ++pos_;
      break;
    }
  }
  if (!started) return std::nullopt;
  // A line of exactly maxInputLine bytes plus a carriage return has a total one over the limit;
  // dropping the return brings it back within. With a larger total the last byte kept is not the
  // last of the line, so it must stay.
  if (total <= maxInputLine + 1 && !line.text.empty() && line.text.back() == '\r') {
    line.text.pop_back();
    --total;
  }
  if (total > maxInputLine) {
    line.tooLong = true;
    line.text.resize(std::min(line.text.size(), maxInputLine));
  }
  return line;
}

// A JSON null gives a default request, and unknown keys are ignored. The field table points into
// req, so members are stored in place.
Result<trackRepositoryRequest> decodeTrackRepositoryRequest(std::string_view line) {
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Errorf("invalid JSON: %s", parseErrorText(e.what())));
  }
  trackRepositoryRequest req;
  if (value.is_null()) return req;
  if (!value.is_object()) return std::unexpected(Errorf("cannot decode a JSON %s as a repository", value.type_name()));
  const std::pair<const char*, std::string*> fields[] = {{"relative_path", &req.RelativePath},
                                                         {"replica_path", &req.ReplicaPath},
                                                         {"virtual_storage", &req.VirtualStorage},
                                                         {"authoritative_storage", &req.AuthoritativeStorage}};
  // The ordered JSON type keeps the order of the text: if both relative_path and RELATIVE_PATH
  // occur, the later one that is not null wins.
  for (const auto& [key, member] : value.items()) {
    std::string* field = nullptr;
    for (const auto& [name, dest] : fields) {
      if (key == name) field = dest;
    }
    if (field == nullptr) {
      for (const auto& [name, dest] : fields) {
        if (asciiEqualFold(key, name)) field = dest;
      }
    }
    if (field == nullptr || member.is_null()) continue;
    if (!member.is_string()) {
      return std::unexpected(Errorf("cannot decode a JSON %s into the string %q", member.type_name(), key));
    }
    *field = member.get<std::string>();
  }
  return req;
}

}  // namespace ostrel::cli::kestrane

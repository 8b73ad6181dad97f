// SearchFilesByContent and SearchFilesByName: searches over the tree of one
// revision with Git's grep and ls-tree.
//
// Git's exit status decides between a search and a failure: a ref that does
// not exist or a Git that dies midway fails the call, while grep's "no
// match" (status 1) and the early stop once `limit` results were sent stay
// successes.
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/parser.h"
#include "internal/ostrel/service/repository/search.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::repository {

namespace {

constexpr size_t kMaxPathspecs = 32;
constexpr size_t kMaxPathspecLength = 1000;
constexpr size_t kMaxFilterLength = 1000;
constexpr std::string_view kContentDelimiter = "--\n";

// The lexical clean-up of a relative path: repeated "/" collapsed, "."
// segments removed, a name followed by ".." removed together with it.
std::string cleanRelative(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        out.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined.append(out[i]);
  }
  return joined;
}

Error validateSearchFilesRequestFields(const std::string& query, const std::string& ref) {
  if (query.empty()) return NewError("no query given");
  if (ref.empty()) return NewError("no ref given");
  if (ref.starts_with("-")) return NewError("invalid ref argument");
  return Error();
}

// Reads the output of a search through a 4,096-byte buffer and sends its
// matches, each closed by an end-of-match message.
class searchFilesMatchWriter {
 public:
  searchFilesMatchWriter(rpc::ServerWriter<SearchFilesByContentResponse>& stream, size_t maxBytes)
      : stream_(stream),
        send_(streamio::NewWriter([&stream](std::string_view chunk) {
          SearchFilesByContentResponse response;
          response.set_match_data(std::string(chunk));
          return stream.Send(response);
        })),
        writer_(send_, streamio::WriteBufferSize),
        maxBytes_(maxBytes) {}

  bool started() const { return started_; }

  Error write(std::string_view piece, bool endsLine) {
    started_ = true;
    if (discarding_) return Error();
    if (maxBytes_ == 0) return writer_.Write(piece);
    line_.append(piece);
    if (line_.size() > maxBytes_ - written_) return overflow();
    if (endsLine) return flushLine();
    return Error();
  }

  Error end() {
    if (!discarding_ && !line_.empty()) {
      if (Error err = flushLine()) return err;
    }
    if (Error err = writer_.Flush()) return err;
    written_ = 0;
    line_.clear();
    discarding_ = false;
    started_ = false;
    SearchFilesByContentResponse response;
    response.set_end_of_match(true);
    return stream_.Send(response);
  }

 private:
  Error overflow() {
    discarding_ = true;
    Error err;
    if (written_ == 0) {
      // The first line alone is too long: its start, cut at a character
      // boundary, and a newline keep the match within its limit.
      err = writer_.Write(truncateToRune(line_, static_cast<int64_t>(maxBytes_) - 1));
      if (!err) err = writer_.Write("\n");
    }
    line_.clear();
    return err;
  }

  Error flushLine() {
    Error err = writer_.Write(line_);
    written_ += line_.size();
    line_.clear();
    return err;
  }

  rpc::ServerWriter<SearchFilesByContentResponse>& stream_;
  streamio::Writer send_;
  BufferedWriter writer_;
  size_t maxBytes_;
  size_t written_ = 0;
  std::string line_;
  bool discarding_ = false;
  bool started_ = false;
};

// Whether the search stopped at `limit` before Git's output ended.
Result<bool> sendSearchFilesResultChunked(command::Command& cmd,
                                          rpc::ServerWriter<SearchFilesByContentResponse>& stream, uint32_t limit,
                                          uint32_t maxMatchBytes) {
  searchFilesMatchWriter matches(stream, maxMatchBytes);
  BufferedReader out(cmd, 4096);
  bool lineStart = true;
  uint32_t sent = 0;
  for (;;) {
    auto [piece, err] = out.ReadSlice('\n');
    if (err && !Is(err, ErrBufferFull) && !Is(err, ErrEOF)) return std::unexpected(Errorf("reading output: %w", err));
    if (lineStart && piece == kContentDelimiter) {
      if (Error sendErr = matches.end()) return std::unexpected(sendErr);
      ++sent;
      if (limit != 0 && sent >= limit) return true;
    } else if (!piece.empty()) {
      const bool endsLine = piece.back() == '\n';
      if (Error writeErr = matches.write(piece, endsLine)) return std::unexpected(writeErr);
    }
    if (!piece.empty()) lineStart = piece.back() == '\n';
    if (Is(err, ErrEOF)) break;
  }
  if (matches.started()) {
    if (Error err = matches.end()) return std::unexpected(err);
  }
  return false;
}

// The error of a search whose Git failed, Git's own words included.
Error gitFailed(const char* what, const Error& err, const std::string& stderrText) {
  std::string text = stderrText;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return structerr::NewInternal("%s: %w: %s", what, err, text).WithMetadata("stderr", stderrText);
}

}  // namespace

std::string truncateToRune(std::string_view b, int64_t n) {
  if (n <= 0) return std::string();
  if (static_cast<size_t>(n) >= b.size()) return std::string(b);
  const size_t limit = static_cast<size_t>(n);
  const size_t from = limit >= 4 ? limit - 4 : 0;
  for (size_t i = limit; i-- > from;) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80 || c >= 0xC0) {
      // The sequence starting here: how long it should be.
      size_t want = 1;
      if (c >= 0xF0 && c <= 0xF4) {
        want = 4;
      } else if (c >= 0xE0) {
        want = 3;
      } else if (c >= 0xC2) {
        want = 2;
      }
      const size_t have = limit - i;
      if (want > have && c >= 0xC2 && c <= 0xF4) {
        // An incomplete beginning of a valid sequence: all continuation
        // bytes that follow up to the cut.
        bool prefix = true;
        for (size_t j = i + 1; j < limit; ++j) {
          const auto d = static_cast<unsigned char>(b[j]);
          if (d < 0x80 || d > 0xBF) prefix = false;
        }
        if (prefix && have >= 2) {
          const auto d = static_cast<unsigned char>(b[i + 1]);
          if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
              (c == 0xF4 && d > 0x8F)) {
            prefix = false;
          }
        }
        if (prefix) return std::string(b.substr(0, i));
      }
      return std::string(b.substr(0, limit));
    }
  }
  return std::string(b.substr(0, limit));
}

Error validateSearchFilesPathspec(std::string_view p) {
  if (p.size() > kMaxPathspecLength) return NewError("pathspec exceeds maximum length");
  if (p.find('\0') != std::string_view::npos) return NewError("pathspec contains a NUL byte");
  std::string_view pattern = p;
  if (p.starts_with(":(")) {
    const size_t close = p.find(')');
    if (close == std::string_view::npos) return NewError("unterminated pathspec magic");
    std::string_view magic = p.substr(2, close - 2);
    bool glob = false;
    bool literal = false;
    for (;;) {
      const size_t comma = magic.find(',');
      const std::string_view word = magic.substr(0, comma);
      if (word == "glob") {
        glob = true;
      } else if (word == "literal") {
        literal = true;
      } else if (word != "icase" && word != "exclude") {
        return Errorf("unsupported pathspec magic %q", std::string(word));
      }
      if (comma == std::string_view::npos) break;
      magic.remove_prefix(comma + 1);
    }
    if (glob && literal) return NewError("pathspec magic \"glob\" and \"literal\" are incompatible");
    pattern = p.substr(close + 1);
  } else if (p.starts_with(":")) {
    size_t i = 1;
    while (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
    if (i < p.size() && p[i] == ':') {
      pattern = p.substr(i + 1);
    } else {
      if (i < p.size() && std::string_view("!\"#%&',-/:;<=>@_`~").find(p[i]) != std::string_view::npos) {
        return Errorf("unsupported pathspec magic %q", std::string(1, p[i]));
      }
      pattern = p.substr(i);
    }
  }
  if (pattern.empty()) return NewError("empty pathspec pattern");
  if (pattern.starts_with("/")) return NewError("pathspec is outside the repository");
  const std::string clean = cleanRelative(pattern);
  if (clean == ".." || clean.starts_with("../")) return NewError("pathspec is outside the repository");
  return Error();
}

Error validateSearchFilesPathspecs(const std::vector<std::string>& pathspecs) {
  if (pathspecs.size() > kMaxPathspecs) {
    return Errorf("too many pathspecs: %d, at most %d are allowed", pathspecs.size(), kMaxPathspecs);
  }
  for (const std::string& p : pathspecs) {
    if (Error err = validateSearchFilesPathspec(p)) return Errorf("invalid pathspec %q: %w", p, err);
  }
  return Error();
}

Error server::SearchFilesByContent(const SearchFilesByContentRequest& request,
                                   rpc::ServerWriter<SearchFilesByContentResponse>& stream) {
  // Ending this context stops a Git still running when the call returns.
  auto [ctx, cancel] = WithCancel(stream.context());
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  Error invalid = validateRepository(ctx, request.has_repository() ? &request.repository() : nullptr);
  if (!invalid) invalid = validateSearchFilesRequestFields(request.query(), request.ref());
  const std::vector<std::string> pathspecs(request.pathspecs().begin(), request.pathspecs().end());
  if (!invalid) invalid = validateSearchFilesPathspecs(pathspecs);
  if (invalid) return structerr::NewInvalidArgument("%w", invalid);

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  StringWriter stderrBuf;
  auto cmd = repo->Exec(ctx,
                        gitcmd::Command{.Name = "grep",
                                        .Flags = {gitcmd::Flag{"--ignore-case"}, gitcmd::Flag{"-I"},
                                                  gitcmd::Flag{"--line-number"}, gitcmd::Flag{"--null"},
                                                  gitcmd::ValueFlag{"--before-context", "2"},
                                                  gitcmd::ValueFlag{"--after-context", "2"},
                                                  gitcmd::Flag{"--perl-regexp"}, gitcmd::ValueFlag{"-e", request.query()}},
                                        .Args = {request.ref()},
                                        .PostSepArgs = pathspecs},
                        {gitcmd::WithSetupStdout(), gitcmd::WithStderr(stderrBuf)});
  if (!cmd) return structerr::NewInternal("cmd start failed: %w", cmd.error());

  Result<bool> stopped = sendSearchFilesResultChunked(**cmd, stream, request.limit(), request.max_match_bytes());
  if (!stopped) {
    cancel();
    static_cast<void>((*cmd)->Wait());
    return structerr::NewInternal("sending chunked response failed: %w", stopped.error());
  }
  if (*stopped) {
    // Git is cut off with the rest of its output unread: its end says
    // nothing about the search.
    cancel();
    static_cast<void>((*cmd)->Wait());
    return Error();
  }
  if (Error err = (*cmd)->Wait()) {
    const auto [status, exited] = command::ExitStatus(err);
    if (exited && status == 1) return Error();  // no match
    return gitFailed("git grep", err, stderrBuf.str());
  }
  return Error();
}

Error server::SearchFilesByName(const SearchFilesByNameRequest& request,
                                rpc::ServerWriter<SearchFilesByNameResponse>& stream) {
  auto [ctx, cancel] = WithCancel(stream.context());
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  Error invalid = validateRepository(ctx, request.has_repository() ? &request.repository() : nullptr);
  if (!invalid) invalid = validateSearchFilesRequestFields(request.query(), request.ref());
  if (invalid) return structerr::NewInvalidArgument("%w", invalid);

  std::unique_ptr<RE2> filter;
  if (!request.filter().empty()) {
    if (request.filter().size() > kMaxFilterLength) {
      return structerr::NewInvalidArgument("filter exceeds maximum length");
    }
    filter = std::make_unique<RE2>(request.filter(), RE2::Quiet);
    if (!filter->ok()) {
      return structerr::NewInvalidArgument("filter did not compile: %w", NewError(filter->error()));
    }
  }

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  StringWriter stderrBuf;
  auto cmd = repo->Exec(ctx,
                        gitcmd::Command{.Name = "ls-tree",
                                        .Flags = {gitcmd::Flag{"--full-tree"}, gitcmd::Flag{"--name-status"},
                                                  gitcmd::Flag{"-r"}, gitcmd::Flag{"-z"}},
                                        .Args = {request.ref()},
                                        .PostSepArgs = {request.query()}},
                        {gitcmd::WithSetupStdout(), gitcmd::WithStderr(stderrBuf)});
  if (!cmd) return structerr::NewInternal("cmd start failed: %w", cmd.error());

  localrepo::Parser parser(**cmd, *hash);
  SearchFilesByNameResponse response;
  uint32_t skipped = 0;
  bool stopped = false;
  for (;;) {
    if (request.limit() != 0 && static_cast<uint32_t>(response.files_size()) >= request.limit()) {
      stopped = true;
      break;
    }
    Result<std::string> path = parser.NextEntryPath();
    if (!path) {
      if (Is(path.error(), ErrEOF)) break;
      cancel();
      static_cast<void>((*cmd)->Wait());
      return path.error();
    }
    if (filter && !RE2::PartialMatch(*path, *filter)) continue;
    if (skipped < request.offset()) {
      ++skipped;
      continue;
    }
    response.add_files(std::move(*path));
  }
  if (stopped) {
    cancel();
    static_cast<void>((*cmd)->Wait());
  } else if (Error err = (*cmd)->Wait()) {
    return gitFailed("git ls-tree", err, stderrBuf.str());
  }
  return stream.Send(response);
}

}  // namespace ostrel::service::repository

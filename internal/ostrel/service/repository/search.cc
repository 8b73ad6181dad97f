// SearchFilesByContent and SearchFilesByName: searches over the tree of one
// revision with Git's grep and ls-tree.
//
// A search that finds nothing is no failure: grep's "no match" (status 1),
// and Git's refusal of the search itself (status 128: a ref that does not
// exist, a pathspec outside the repository), answer with what was found,
// as does the early stop once `limit` results were sent. Only a Git that
// dies otherwise fails the call; its standard error, which names server
// paths, goes to the log alone.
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

constexpr size_t kMaxFilterLength = 1000;
constexpr std::string_view kContentDelimiter = "--\n";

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

// The "-e" option with the query: Git takes the word after "-e" as the
// pattern whatever it looks like, so a query may begin with "-".
struct patternFlag {
  std::string Pattern;
  Result<std::vector<std::string>> OptionArgs() const { return std::vector<std::string>{"-e", Pattern}; }
};

// The end of a search's Git: no error when the search merely found nothing
// (see above), else the failure, with Git's words for the log only.
Error searchEnded(const char* what, const Error& err, const std::string& stderrText) {
  if (!err) return Error();
  if (const auto [status, exited] = command::ExitStatus(err); exited && (status == 1 || status == 128)) {
    return Error();
  }
  return structerr::NewInternal("%s: %w", what, err).WithMetadata("stderr", stderrText);
}

}  // namespace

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
                                                  gitcmd::Flag{"--perl-regexp"}, patternFlag{request.query()}},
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
  return searchEnded("git grep", (*cmd)->Wait(), stderrBuf.str());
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
  } else if (Error err = searchEnded("git ls-tree", (*cmd)->Wait(), stderrBuf.str())) {
    return err;
  }
  return stream.Send(response);
}

}  // namespace ostrel::service::repository

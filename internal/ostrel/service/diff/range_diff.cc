// RangeDiff and RawRangeDiff: Git's comparison of two ranges of commits,
// as commit pairs or streamed unparsed.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::diff {

namespace {

// The size of each read of Git's output.
constexpr size_t kRawRangeDiffReadSize = 32 * 1024;

// The ranges a request names, checked, as Git's positional
// arguments (none when no form is set).
template <typename R>
Result<std::vector<std::string>> rangeArgs(const R& request) {
  // One revision range becomes a single argument, "a...b" for the revisions a and b; a pair of
  // ranges becomes two, and a base with revisions three, the base first. Empty parts are refused
  // here because Git would give them a meaning: "...b" stands for HEAD...b.
  switch (request.range_spec_case()) {
    case R::kRevisionRange: {
      const auto& r = request.revision_range();
      if (r.rev1().empty()) return std::unexpected(NewError("empty Rev1"));
      if (r.rev2().empty()) return std::unexpected(NewError("empty Rev2"));
      return std::vector<std::string>{Sprintf("%s...%s", r.rev1(), r.rev2())};
    }
    case R::kRangePair: {
      const auto& r = request.range_pair();
      if (r.range1().empty()) return std::unexpected(NewError("empty Range1"));
      if (r.range2().empty()) return std::unexpected(NewError("empty Range2"));
      return std::vector<std::string>{r.range1(), r.range2()};
    }
    case R::kBaseWithRevisions: {
      const auto& r = request.base_with_revisions();
      if (r.rev1().empty()) return std::unexpected(NewError("empty Rev1"));
      if (r.rev2().empty()) return std::unexpected(NewError("empty Rev2"));
      if (r.base().empty()) return std::unexpected(NewError("empty Base"));
      return std::vector<std::string>{r.base(), r.rev1(), r.rev2()};
    }
    default:
      return std::vector<std::string>{};
  }
}

// The ranges a request names, as text for the log.
template <typename R>
std::string rangeSpecText(const R& request) {
  // Called before the request is validated, so it has to cope with empty fields and with no form
  // being set.
  switch (request.range_spec_case()) {
    case R::kRevisionRange:
      return "revision_range {" + request.revision_range().ShortDebugString() + "}";
    case R::kRangePair:
      return "range_pair {" + request.range_pair().ShortDebugString() + "}";
    case R::kBaseWithRevisions:
      return "base_with_revisions {" + request.base_with_revisions().ShortDebugString() + "}";
    default:
      return "";
  }
}

// The ranges, logged, checked, and the repository's handle with Git's
// positional arguments and the length of its object IDs.
template <typename R>
Result<std::tuple<std::shared_ptr<localrepo::Repo>, std::vector<std::string>, int>> prepare(
    const Context& ctx, const storages::Locator& locator, localrepo::Factory& factory, const R& request) {
  // Keeps the message alive while the locator looks at it. A request without a repository passes
  // null instead of an empty message, so that the two can be told apart.
  std::optional<storages::RepositoryMessage> named;
  if (request.has_repository()) named.emplace(request.repository());
  if (Error err = locator.ValidateRepository(ctx, named ? &*named : nullptr)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  // Checked before the repository is opened, so a bad range costs no Git process and is reported
  // as InvalidArgument, like a bad repository.
  Result<std::vector<std::string>> args = rangeArgs(request);
  if (!args) return std::unexpected(structerr::NewInvalidArgument("%w", args.error()));

  std::shared_ptr<localrepo::Repo> repo = factory.Build(request.repository());
  Result<git::ObjectHash> objectHash = repo->ObjectHash(ctx);
  if (!objectHash) return std::unexpected(structerr::NewInternal("detecting object hash: %w", objectHash.error()));
  // The length is used for --abbrev, so that Git prints whole commit IDs: 40 digits for SHA-1 and
  // 64 for SHA-256.
  return std::make_tuple(std::move(repo), std::move(*args), static_cast<int>(objectHash->EncodedLen()));
}

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD:
// a title of a commit written in another encoding still travels in the
// response's string field.
std::string validUTF8(std::string_view text) {
  if (utf8::Valid(text)) return std::string(text);
  std::string out;
  // A replaced byte grows to three, so the result can be longer than the input; the extra room
  // covers a few of them.
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    auto [r, width] = utf8::Decode(text);
    // The width tells a bad byte from a genuine U+FFFD, which decodes to the same rune but is 3
    // bytes wide and is copied as it stands. "p\xe9" becomes "p" followed by the three bytes of
    // U+FFFD.
    if (r == utf8::kRuneError && width == 1) {
      utf8::Append(out, utf8::kRuneError);
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
  return out;
}

}  // namespace

// Starts the command and hands over each commit pair as soon as it is parsed, so the whole output
// is never collected here. A failure to start or parse is Internal; a failing exit of Git, such as
// for an unknown revision, is FailedPrecondition.
Error server::eachRangeDiff(const Context& ctx, const std::string& rpcName, localrepo::Repo& repo,
                            gitcmd::Command cmd,
                            const std::function<Error(const rangediff::CommitPair&)>& callback) const {
  auto started = repo.Exec(ctx, std::move(cmd), {gitcmd::WithSetupStdout()});
  if (!started) return structerr::NewInternal("cmd: %w", started.error());
  command::Command& process = **started;

  rangediff::Parser parser = rangediff::NewRangeDiffParser(process);
  while (parser.Parse()) {
    // Passed on unchanged, so that the code chosen by the callback reaches the client.
    if (Error err = callback(parser.CommitPair())) return err;
  }
  // The loop ends both at the end of the output and on a parse error, so the parser has to be
  // asked which it was before the exit status is looked at.
  if (parser.Err()) return structerr::NewInternal("%s: parse failure: %w", rpcName, parser.Err());
  if (Error err = process.Wait()) return structerr::NewFailedPrecondition("%s: %w", rpcName, err);
  return Error();
}

// Sends each commit pair as one or more messages, splitting the patch so that no message carries
// more than MsgSizeThreshold bytes of it.
Error server::RangeDiff(const RangeDiffRequest& request, rpc::ServerWriter<RangeDiffResponse>& stream) {
  const Context& ctx = stream.context();
  logger_.WithField("RangeSpec", Value(rangeSpecText(request))).InfoContext(ctx, "RangeDiff");
  auto prepared = prepare(ctx, *locator_, localRepoFactory_, request);
  if (!prepared) return prepared.error();
  auto& [repo, args, idLength] = *prepared;

  const size_t threshold = static_cast<size_t>(MsgSizeThreshold);
  // Colour codes would get in the parser's way, and abbreviated IDs would not identify the commits
  // for the client.
  return eachRangeDiff(
      ctx, "RangeDiff", *repo,
      gitcmd::Command{.Name = "range-diff",
                      .Flags = {gitcmd::Flag{"--no-color"}, gitcmd::Flag{Sprintf("--abbrev=%d", idLength)}},
                      .Args = std::move(args)},
      [&](const rangediff::CommitPair& pair) -> Error {
        RangeDiffResponse response;
        response.set_from_commit_id(pair.FromCommit);
        response.set_to_commit_id(pair.ToCommit);
        response.set_comparison(pair.Comparison);
        response.set_commit_message_title(validUTF8(pair.CommitMessageTitle));
        std::string_view patch = pair.PatchData;
        // Sends before it tests for the end, so a pair with an empty patch still gets one message.
        // With a threshold of 10, a patch of 25 bytes goes out as 10, 10 and 5; one of 20 goes out
        // as 10 and 10, with no empty message at the end.
        for (;;) {
          const size_t n = std::min(patch.size(), threshold);
          response.set_patch_data(std::string(patch.substr(0, n)));
          patch.remove_prefix(n);
          // Set after the piece was cut off, so it is true exactly on the last message of a pair,
          // which is how a client knows that the next message starts another one.
          response.set_end_of_patch(patch.empty());
          if (Error err = stream.Send(response)) return structerr::NewInternal("send: %w", err);
          if (patch.empty()) return Error();
          // Later messages of a pair hold only patch data; the IDs, the comparison and the title
          // are sent once, in the first.
          response = RangeDiffResponse();
        }
      });
}

// Copies Git's output to the sender in reads of limited size, without looking at the content. The
// output is drained before Wait, whose error is returned as it is.
Error sendRawRangeDiffOutput(const Context& ctx, localrepo::Repo& repo, Writer& sender, gitcmd::Command cmd) {
  auto started = repo.Exec(ctx, std::move(cmd), {gitcmd::WithSetupStdout()});
  if (!started) return structerr::NewInternal("cmd: %w", started.error());
  command::Command& process = **started;
  std::string buf(kRawRangeDiffReadSize, '\0');
  for (;;) {
    Result<size_t> n = process.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      // The end of the output arrives as an error too, and is the only one that leads on to Wait.
      if (n.error() != ErrEOF) return structerr::NewInternal("send: %w", n.error());
      break;
    }
    // Only the first *n bytes are from this read; the rest of the buffer may still hold data of an
    // earlier one.
    if (Error err = sender.Write(std::string_view(buf.data(), *n))) return structerr::NewInternal("send: %w", err);
  }
  return process.Wait();
}

// Shares its checks and arguments with RangeDiff but streams the text as Git prints it, so pairs
// may be split anywhere between messages.
Error server::RawRangeDiff(const RawRangeDiffRequest& request, rpc::ServerWriter<RawRangeDiffResponse>& stream) {
  const Context& ctx = stream.context();
  logger_.WithField("RangeSpec", Value(rangeSpecText(request))).DebugContext(ctx, "RawRangeDiff");
  auto prepared = prepare(ctx, *locator_, localRepoFactory_, request);
  if (!prepared) return prepared.error();
  auto& [repo, args, idLength] = *prepared;

  // Turns each piece that the stream writer hands over into one response. The error of Send is
  // returned through the writer, which ends the copying.
  streamio::Writer sender = streamio::NewWriter([&](std::string_view piece) -> Error {
    RawRangeDiffResponse response;
    response.set_data(std::string(piece));
    return stream.Send(response);
  });
  return sendRawRangeDiffOutput(
      ctx, *repo, sender,
      gitcmd::Command{.Name = "range-diff",
                      .Flags = {gitcmd::Flag{Sprintf("--abbrev=%d", idLength)}},
                      .Args = std::move(args)});
}

}  // namespace ostrel::service::diff

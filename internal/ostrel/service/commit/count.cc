// CountCommits, CountDivergingCommits and CommitStats.

#include <ctime>

#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/service/commit/log_format.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::commit {

namespace {

// Everything r yields up to its end.
Result<std::string> readAll(Reader& r) {
  std::string out;
  char buf[4096];
  while (true) {
    Result<size_t> n = r.Read(buf);
    if (!n) {
      // The end of input arrives as an error value, and is the one error that means success; on
      // others the text read so far is dropped.
      if (Is(n.error(), ErrEOF)) return out;
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
  }
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  // Covers both an empty and an all-blank text. Past this point a non-blank character exists, so
  // find_last_not_of below cannot return npos.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Splits on runs of blanks, so leading, trailing and repeated ones give no empty fields: "1", a
// tab, "2" and a newline give "1" and "2". The views point into the text behind s, which must
// outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t pos = 0;
  while ((pos = s.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    const size_t end = s.find_first_of(kSpace, pos);
    out.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return out;
}

// Takes decimal digits with an optional sign. A sign alone, blanks or other characters are
// refused, so the caller has to trim first.
Result<int64_t> parseInt64(std::string_view text) {
  if (text.empty()) return std::unexpected(Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(text)));
  int64_t value = 0;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::unexpected(Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(text)));
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(text)));
    // Tested before multiplying, because signed overflow is undefined. value * 10 + digit fits
    // exactly when value is at most (INT64_MAX - digit) / 10: for the digit 7 that limit is
    // 922337203685477580, and for 8 it is one less.
    if (value > (INT64_MAX - (c - '0')) / 10) {
      return std::unexpected(Errorf("strconv.Atoi: parsing %q: value out of range", std::string(text)));
    }
    value = value * 10 + (c - '0');
  }
  // The magnitude is at most INT64_MAX, so negating it cannot overflow.
  return text[0] == '-' ? -value : value;
}

}  // namespace

// Seconds since the epoch as RFC 3339 text in the process's time zone.
std::string timestampToRFC3339(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  // struct tm counts years from 1900 and months from 0, hence the two additions.
  std::string text = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  const long abs = offset < 0 ? -offset : offset;
  // The sign is split off first, because dividing a negative offset would put a minus into both
  // fields. An offset of 19800 seconds gives 5 hours and 330 % 60 = 30 minutes, so "+05:30".
  return text + Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", int64_t{abs / 3600}, int64_t{(abs / 60) % 60});
}

// Turns the request into one `git rev-list --count`. A non-empty revisions list wins over all, and
// all wins over the single revision; the date, count, first-parent and path filters apply in each
// of these cases.
Result<CountCommitsResponse> server::CountCommits(const Context& ctx, const CountCommitsRequest& req) {
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  if (!req.revisions().empty()) {
    for (const std::string& revision : req.revisions()) {
      // AllowPseudoRevision lets entries such as --all and --not through, while another dashed
      // entry such as --output=x is still refused.
      if (Error err = git::ValidateRevision(revision, {git::AllowPseudoRevision()})) {
        return std::unexpected(
            structerr::NewInvalidArgument("invalid revision: %w", err).WithMetadata("revision", Value(revision)));
      }
    }
  } else {
    // An empty revision passes here because a request with all set needs none; the check after it
    // refuses the request when all is unset too.
    if (Error err = git::ValidateRevision(req.revision(), {git::AllowEmptyRevision()})) {
      return std::unexpected(structerr::NewInvalidArgument("%w", err));
    }
    if (req.revision().empty() && !req.all()) {
      return std::unexpected(structerr::NewInvalidArgument("empty Revision and false All"));
    }
  }

  gitcmd::Command cmd{.Name = "rev-list", .Flags = {gitcmd::Flag{"--count"}}};
  if (req.revisions().empty() && req.all()) cmd.Flags.push_back(gitcmd::Flag{"--all"});
  if (req.has_before()) cmd.Flags.push_back(gitcmd::Flag{"--before=" + timestampToRFC3339(req.before().seconds())});
  if (req.has_after()) cmd.Flags.push_back(gitcmd::Flag{"--after=" + timestampToRFC3339(req.after().seconds())});
  // Zero means no limit and adds no flag. A negative value is passed on, and Git takes that as no
  // limit as well.
  if (req.max_count() != 0) cmd.Flags.push_back(gitcmd::Flag{Sprintf("--max-count=%v", req.max_count())});
  if (req.first_parent()) cmd.Flags.push_back(gitcmd::Flag{"--first-parent"});
  if (!req.revisions().empty()) {
    cmd.Args.assign(req.revisions().begin(), req.revisions().end());
  } else if (!req.all()) {
    cmd.Args.push_back(req.revision());
  }
  // Goes after the "--" separator, so Git reads it as a path even if a revision has the same name.
  if (!req.path().empty()) cmd.PostSepArgs.push_back(req.path());

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  std::vector<gitcmd::CmdOpt> opts =
      gitcmd::ConvertGlobalOptions(req.has_global_options() ? &req.global_options() : nullptr);
  opts.push_back(gitcmd::WithSetupStdout());
  auto started = repo->Exec(ctx, std::move(cmd), std::move(opts));
  if (!started) return std::unexpected(structerr::NewInternal("cmd: %w", started.error()));

  // Drained before Wait, since Git could otherwise block on a full pipe and never exit. A read
  // error is held back until Wait has been checked, so Git's own failure is reported first.
  Result<std::string> out = readAll(**started);
  if (Error err = (*started)->Wait()) {
    // Only a revision that names nothing counts as no commits; a walk that
    // broke (a missing parent, a corrupt object) must not pass for 0.
    const std::string stderr_text = (*started)->Stderr();
    if (!IsUnknownRevisionError(stderr_text)) {
      return std::unexpected(
          structerr::NewInternal("counting commits failed").WithMetadata("stderr", Value(stderr_text)));
    }
    logger_.WithError(err).InfoContext(ctx, "ignoring git rev-list error");
    // The response is left at its default count of 0, and the error shows up only in the log.
    return CountCommitsResponse();
  }
  if (!out) return std::unexpected(structerr::NewInternal("reading rev-list output: %w", out.error()));
  // Git ends the number with a newline, which parseInt64 would refuse.
  Result<int64_t> count = parseInt64(trimSpace(*out));
  if (!count) return std::unexpected(structerr::NewInternal("parse count: %w", count.error()));
  CountCommitsResponse resp;
  resp.set_count(static_cast<int32_t>(*count));
  return resp;
}

// Counts the commits reachable from just one of the two revisions: left for from, right for to.
// Both names are checked before the repository, so a request that lacks a name and the repository
// reports the name.
Result<CountDivergingCommitsResponse> server::CountDivergingCommits(const Context& ctx,
                                                                    const CountDivergingCommitsRequest& req) {
  if (req.from().empty() || req.to().empty()) {
    return std::unexpected(structerr::NewInvalidArgument("from and to are both required"));
  }
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  gitcmd::Command cmd{.Name = "rev-list", .Flags = {gitcmd::Flag{"--count"}, gitcmd::Flag{"--left-right"}}};
  // The limit covers both sides together: with 1, the two counts add up to at most 1.
  if (req.max_count() != 0) cmd.Flags.push_back(gitcmd::Flag{Sprintf("--max-count=%v", req.max_count())});
  // Three dots ask for the symmetric difference. Two dots would list only the commits on the side
  // of to, and the left count would stay 0.
  cmd.Args.push_back(req.from() + "..." + req.to());

  // Collects the failures of running Git and of reading its answer, so that the single check after
  // the lambda turns them into Internal.
  auto counts = [&]() -> Result<std::pair<int32_t, int32_t>> {
    auto started = repo->Exec(ctx, std::move(cmd), {gitcmd::WithSetupStdout()});
    if (!started) return std::unexpected(Errorf("git rev-list cmd: %w", started.error()));
    Result<std::string> out = readAll(**started);
    if (!out) return std::unexpected(Errorf("git rev-list error: %w", out.error()));
    if (Error err = (*started)->Wait()) return std::unexpected(Errorf("gi rev-list error: %w", err));
    // Git prints both counts on one line with a tab between them, left first. The views in parts
    // point into *out, which stays alive until both are parsed.
    const std::vector<std::string_view> parts = fields(*out);
    if (parts.size() != 2) {
      return std::unexpected(Errorf("invalid output from git rev-list --left-right: %v", *out));
    }
    Result<int32_t> left = parseInt32(parts[0]);
    if (!left) return std::unexpected(Errorf("invalid left count value: %v", std::string(parts[0])));
    Result<int32_t> right = parseInt32(parts[1]);
    if (!right) return std::unexpected(Errorf("invalid right count value: %v", std::string(parts[1])));
    return std::make_pair(*left, *right);
  }();
  if (!counts) return std::unexpected(structerr::NewInternal("%w", counts.error()));
  CountDivergingCommitsResponse resp;
  resp.set_left_count(counts->first);
  resp.set_right_count(counts->second);
  return resp;
}

// Adds up the `git diff --numstat` lines between a commit and its first parent. The revision is
// resolved to a commit first, and the response carries that commit's full ID.
Result<CommitStatsResponse> server::CommitStats(const Context& ctx, const CommitStatsRequest& req) {
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  if (Error err = git::ValidateRevision(req.revision())) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  // Every failure inside ends as Internal below, even a revision that does not exist; only the
  // checks above give InvalidArgument.
  auto stats = [&]() -> Result<CommitStatsResponse> {
    Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
    if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
    Result<GitCommit> commit = repo->ReadCommit(ctx, git::Revision(req.revision()));
    if (!commit) return std::unexpected(commit.error());
    // The suffix ^ names the first parent, so a merge is measured against that one alone. A root
    // commit has no parent and is compared with the empty tree, which makes all its lines
    // additions. The empty tree's ID depends on the repository's hash function, hence the
    // ObjectHash lookup.
    const std::string from = commit->parent_ids().empty() ? hash->EmptyTreeOID.String() : commit->id() + "^";
    auto started = repo->Exec(
        ctx, gitcmd::Command{.Name = "diff", .Flags = {gitcmd::Flag{"--numstat"}}, .Args = {from, commit->id()}},
        {gitcmd::WithSetupStdout()});
    if (!started) return std::unexpected(started.error());

    CommitStatsResponse resp;
    resp.set_oid(commit->id());
    Scanner lines(**started, ScanLines, 4096, 64 * 1024);
    while (lines.Scan()) {
      std::string_view line = lines.Bytes();
      std::vector<std::string_view> parts;
      // Cuts at the first two tabs only, so the rest of the line stays whole as the path: 2, 1 and
      // a.txt separated by tabs give three parts. A line with fewer tabs gives fewer parts and is
      // refused below.
      for (int i = 0; i < 2; ++i) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        parts.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
      }
      parts.push_back(line);
      if (parts.size() != 3) return std::unexpected(Errorf("invalid numstat line %q", std::string(lines.Bytes())));
      // For a binary file Git prints "-" in both columns. Such a file adds to the file count but
      // not to additions or deletions.
      if (parts[0] != "-" || parts[1] != "-") {
        Result<int32_t> added = parseInt32(parts[0]);
        if (!added) return std::unexpected(added.error());
        Result<int32_t> deleted = parseInt32(parts[1]);
        if (!deleted) return std::unexpected(deleted.error());
        resp.set_additions(resp.additions() + *added);
        resp.set_deletions(resp.deletions() + *deleted);
      }
      resp.set_files(resp.files() + 1);
    }
    // Scan returns false both at the end and on a failure, so only Err tells a complete listing
    // from one cut short.
    if (Error err = lines.Err()) return std::unexpected(err);
    // Git can fail after printing well-formed lines, so the totals are returned only once it has
    // exited without an error.
    if (Error err = (*started)->Wait()) return std::unexpected(err);
    return resp;
  }();
  if (!stats) return std::unexpected(structerr::NewInternal("%w", stats.error()));
  return stats;
}

}  // namespace ostrel::service::commit

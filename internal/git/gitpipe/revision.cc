/*
 * Turns option lists into Git command lines and Git's output lines into RevisionResults. The
 * option functions return closures that write to a config; Revlist and ForEachRef apply them in
 * the order given, so a later value replaces an earlier one, except that command options add up.
 * The iterator's constructor starts the process, and a failure there is kept in startErr_ until
 * the first produce() returns it as an error result. Later calls read lines, and the process is
 * waited for once reading has stopped, so a bad exit status arrives after the results printed
 * before it.
 */
#include "internal/git/gitpipe/revision.h"

#include <cstdio>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitpipe/pull_iterator.h"
#include "internal/git/revision_lines.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitpipe {
namespace {

// A flag and its value as two words. Unlike gitcmd::ValueFlag it lets the
// value start with "-" (a descending sort key such as "-refname"): it is
// used only for options that take a required argument, which Git reads as
// the next word whatever that begins with, so the value can never be taken
// for an option.
struct argumentFlag {
  std::string Name;
  std::string Value;

  // The name goes through gitcmd::Flag, whose error is passed on, and the value is added unchecked
  // as a word of its own: "--sort" with "-refname" gives the two words "--sort", "-refname".
  ostrel::Result<std::vector<std::string>> OptionArgs() const {
    ostrel::Result<std::vector<std::string>> words = gitcmd::Flag{Name}.OptionArgs();
    if (!words) return words;
    words->push_back(Value);
    return words;
  }
};

// A point in time as Go's time.Time prints it in UTC:
// "2024-05-01 12:00:00 +0000 UTC", with fractional seconds only when they
// are not zero, trailing zeros dropped.
std::string formatTime(Time t) {
  // floor goes to the earlier day also for times before 1970, so t - days is never negative and
  // the clock fields stay in their normal ranges.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss<std::chrono::nanoseconds> clock(t - days);
  std::string text = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // Half a second is 500000000 ns, printed as ".500000000" and cut to ".5". Since nanos is not
  // zero, the loop meets a nonzero digit before it could reach the point.
  if (const int64_t nanos = clock.subseconds().count(); nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text + " +0000 UTC";
}

class revlistIterator final : public revisionStage {
 public:
  // start runs in the body because it uses subcommand_ and stderr_, which are initialized after
  // skip_ and trailers_. By then skipResult has been moved out of cfg; start does not read it.
  revlistIterator(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::vector<std::string> revisions,
                  revlistConfig cfg)
      : revisionStage(ctx), skip_(std::move(cfg.skipResult)), trailers_(cfg.trailers) {
    startErr_ = start(repo, std::move(revisions), cfg);
  }

 private:
  // The order of the checks decides which message is given when several rules are broken:
  // WithFollow with WithObjects and two paths reports WithObjects. Trailers and objects exclude
  // each other because produce() splits a line either at a NUL or at a space.
  static Error refuse(const revlistConfig& cfg) {
    if (cfg.trailers && cfg.objects) return NewError("WithTrailers is incompatible with WithObjects");
    if (cfg.follow) {
      if (cfg.objects) return NewError("WithFollow is incompatible with WithObjects");
      if (cfg.reverse) return NewError("WithFollow is incompatible with WithReverse");
      if (cfg.skip > 0) return NewError("WithFollow is incompatible with WithSkip");
      if (cfg.paths.size() != 1) return NewError("WithFollow requires exactly one path");
    }
    return Error();
  }

  // The order of the flags is fixed here and does not depend on the order of the caller's options.
  // Zero numbers and empty strings mean "not set" and add no flag.
  static std::vector<gitcmd::Option> flags(const revlistConfig& cfg) {
    std::vector<gitcmd::Option> flags;
    auto add = [&](std::string flag) { flags.emplace_back(gitcmd::Flag{std::move(flag)}); };
    add("--stdin");
    if (cfg.follow) add("--follow");
    if (cfg.trailers) {
      // One commit must stay one output line: unfold joins a trailer's continuation lines and the
      // separator puts NULs where line feeds would be. The NUL after the hash is where produce()
      // splits.
      add("--format=%H%x00%(trailers:unfold,separator=%x00)");
      // With a format, rev-list prints a "commit <hash>" line before each commit, which produce()
      // would take for a result. log prints no such line for this format.
      if (!cfg.follow) add("--no-commit-header");
    } else if (cfg.follow) {
      // Without a format log prints several lines per commit; this gives the bare hash per line
      // that rev-list prints by default.
      add("--format=%H");
    }
    if (cfg.objects) {
      add("--in-commit-order");
      add("--objects");
      add("--object-names");
    }
    if (cfg.blobLimit > 0) add(Sprintf("--filter=blob:limit=%d", cfg.blobLimit));
    if (!cfg.objectType.empty()) {
      // By itself the filter spares objects named directly by the revisions, so a commit given as
      // the starting point would be listed even when only blobs are wanted. The second flag
      // filters those too.
      add("--filter=object:type=" + cfg.objectType);
      add("--filter-provided-objects");
    }
    if (cfg.order == OrderTopo) add("--topo-order");
    if (cfg.order == OrderDate) add("--date-order");
    if (cfg.reverse) add("--reverse");
    // Zero means no limit here, so the flag is left out; to Git, --max-parents=0 would mean root
    // commits only.
    if (cfg.maxParents > 0) add(Sprintf("--max-parents=%d", cfg.maxParents));
    if (cfg.disabledWalk) add("--no-walk");
    if (cfg.firstParent) add("--first-parent");
    if (cfg.before) add("--before=" + formatTime(*cfg.before));
    if (cfg.after) add("--after=" + formatTime(*cfg.after));
    if (!cfg.author.empty()) add("--author=" + cfg.author);
    if (cfg.regexIgnoreCase) add("--regexp-ignore-case");
    // Each pattern is a --grep of its own, and Git keeps a commit that matches at least one of
    // them.
    for (const std::string& pattern : cfg.commitMessagePatterns) add("--grep=" + pattern);
    if (cfg.skip > 0) add(Sprintf("--skip=%d", cfg.skip));
    if (cfg.maxCount > 0) add(Sprintf("--max-count=%d", cfg.maxCount));
    return flags;
  }

  // Options and revisions are checked before Exec, so a refused call starts no process and leaves
  // cmd_ and lines_ null.
  Error start(gitcmd::RepositoryExecutor& repo, std::vector<std::string> revisions, const revlistConfig& cfg) {
    if (Error err = refuse(cfg)) return err;
    subcommand_ = cfg.follow ? "log" : "rev-list";

    std::string input;
    for (size_t i = 0; i < revisions.size(); ++i) {
      // Each revision is one line of Git's input: a line feed inside would
      // make two, and an option-like line would change the walk.
      if (Error err = git::ValidateStdinRevision(revisions[i])) {
        return structerr::NewInvalidArgument("invalid revision %q: %w", revisions[i], err);
      }
      // Line feeds go between revisions, not after the last: "main" and "feature" become
      // "main\nfeature", and an empty list becomes empty input.
      if (i > 0) input += '\n';
      input += revisions[i];
    }
    // Shared, because this local pointer ends with start while Git may still be reading; the
    // keep-alive option below then holds the text.
    auto stdinText = std::make_shared<StringReader>(std::move(input));

    std::vector<gitcmd::CmdOpt> opts = {gitcmd::WithStderr(*stderr_), gitcmd::WithSetupStdout(),
                                        gitcmd::WithStdin(*stdinText)};
    opts.insert(opts.end(), cfg.cmdOpts.begin(), cfg.cmdOpts.end());
    opts.push_back(withKeepAlive(stderr_));
    opts.push_back(withKeepAlive(stdinText));

    // The paths go after "--", so Git cannot take a path for a revision or an option.
    ostrel::Result<std::shared_ptr<command::Command>> cmd =
        repo.Exec(ctx_, gitcmd::Command{.Name = subcommand_, .Flags = flags(cfg), .PostSepArgs = cfg.paths},
                  std::move(opts));
    if (!cmd) return Errorf("%s: %w, stderr: %q", subcommand_, cmd.error(), stderr_->str());
    startReading(std::move(*cmd));
    return Error();
  }

  std::optional<RevisionResult> produce() override {
    // This must come first: after a failed start lines_ is null. The error result ends the stream,
    // so Next does not call produce() again.
    if (startErr_) return failure(startErr_);
    while (lines_->Scan()) {
      const std::string_view line = lines_->Bytes();
      RevisionResult result;
      if (trailers_) {
        // Only the first NUL splits; later ones separate trailers and stay in the text. In
        // "abc\0K: v" it is at 3, giving OID "abc" and Trailers "K: v". A commit without trailers
        // ends right after the NUL and leaves Trailers empty.
        const size_t nul = line.find('\0');
        result.OID = git::ObjectID(std::string(line.substr(0, nul)));
        if (nul != std::string_view::npos && nul + 1 < line.size()) result.Trailers = line.substr(nul + 1);
      } else {
        // A commit line has no space, and find's npos makes substr take the whole line. Only the
        // first space splits, so "abc my file" keeps the name "my file"; the root tree's line ends
        // with the space and gets no name.
        const size_t space = line.find(' ');
        result.OID = git::ObjectID(std::string(line.substr(0, space)));
        if (space != std::string_view::npos && space + 1 < line.size()) result.ObjectName = line.substr(space + 1);
      }
      if (skip_ && skip_(result)) {
        // Next looks at the context only around a produce() call, so a long run of dropped results
        // would otherwise go on after its end. Next finds the context done and replaces this
        // nullopt with the context's error.
        if (ctx_.Done()) return std::nullopt;
        continue;
      }
      return result;
    }

    // Scan returns false both at the end and on an error, so both sources are asked. A scan that
    // stops early can make Git fail as well for want of a reader, hence the join with the scan
    // error, the cause, first.
    Error scanErr;
    if (Error err = lines_->Err()) scanErr = Errorf("scanning rev-list output: %w", err);
    Error waitErr;
    if (Error err = cmd_->Wait()) waitErr = Errorf("%s pipeline command: %w, stderr: %q", subcommand_, err, stderr_->str());
    if (scanErr && waitErr) return failure(Join(scanErr, waitErr));
    if (scanErr) return failure(scanErr);
    if (waitErr) return failure(waitErr);
    return std::nullopt;
  }

  // Empty when no filter was given; then each result is kept.
  std::function<bool(const RevisionResult&)> skip_;
  const bool trailers_;
  std::string subcommand_;
  Error startErr_;
  std::shared_ptr<StringWriter> stderr_ = std::make_shared<StringWriter>();
};

// Lists references with one for-each-ref process. It captures no stderr, so its errors carry none,
// and Exec's error is kept without added text.
class forEachRefIterator final : public revisionStage {
 public:
  forEachRefIterator(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::vector<std::string> patterns,
                     const forEachRefConfig& cfg)
      : revisionStage(ctx) {
    std::vector<gitcmd::Option> flags = {argumentFlag{"--format", cfg.format}};
    if (!cfg.sortField.empty()) flags.emplace_back(argumentFlag{"--sort", cfg.sortField});
    if (!cfg.pointsAt.empty()) flags.emplace_back(argumentFlag{"--points-at", cfg.pointsAt});
    // Zero and negative counts leave the flag out, which means no limit.
    if (cfg.count > 0) flags.emplace_back(argumentFlag{"--count", Sprintf("%d", cfg.count)});
    ostrel::Result<std::shared_ptr<command::Command>> cmd =
        repo.Exec(ctx_, gitcmd::Command{.Name = "for-each-ref", .Flags = std::move(flags), .Args = std::move(patterns)},
                  {gitcmd::WithSetupStdout()});
    if (!cmd) {
      startErr_ = cmd.error();
      return;
    }
    startReading(std::move(*cmd));
  }

 private:
  std::optional<RevisionResult> produce() override {
    if (startErr_) return failure(startErr_);
    if (!lines_->Scan()) {
      // A scan error is returned at once without waiting for the process, so unlike in
      // revlistIterator the exit status is not joined to it.
      if (Error err = lines_->Err()) return failure(Errorf("scanning for-each-ref output: %w", err));
      if (Error err = cmd_->Wait()) return failure(Errorf("for-each-ref pipeline command: %w", err));
      return std::nullopt;
    }
    const std::string_view line = lines_->Bytes();
    const size_t space = line.find(' ');
    // A line without a space is an error here, whereas in Revlist it is a plain commit. Results of
    // earlier lines have already been delivered by then.
    if (space == std::string_view::npos) return failure(Errorf("invalid for-each-ref format: %q", line));
    RevisionResult result;
    result.OID = git::ObjectID(std::string(line.substr(0, space)));
    result.ObjectName = line.substr(space + 1);
    return result;
  }

  Error startErr_;
};

}  // namespace

RevlistOption WithBlobLimit(int64_t limit) {
  return [limit](revlistConfig& cfg) { cfg.blobLimit = limit; };
}
RevlistOption WithObjects() {
  return [](revlistConfig& cfg) { cfg.objects = true; };
}
// The closure copies its string into the config instead of moving it, so the same option can be
// applied again to another config.
RevlistOption WithObjectTypeFilter(std::string objectType) {
  return [objectType = std::move(objectType)](revlistConfig& cfg) { cfg.objectType = objectType; };
}
RevlistOption WithOrder(Order order) {
  return [order](revlistConfig& cfg) { cfg.order = order; };
}
RevlistOption WithReverse() {
  return [](revlistConfig& cfg) { cfg.reverse = true; };
}
RevlistOption WithMaxParents(uint64_t n) {
  return [n](revlistConfig& cfg) { cfg.maxParents = n; };
}
RevlistOption WithDisabledWalk() {
  return [](revlistConfig& cfg) { cfg.disabledWalk = true; };
}
RevlistOption WithFirstParent() {
  return [](revlistConfig& cfg) { cfg.firstParent = true; };
}
RevlistOption WithBefore(Time t) {
  return [t](revlistConfig& cfg) { cfg.before = t; };
}
RevlistOption WithAfter(Time t) {
  return [t](revlistConfig& cfg) { cfg.after = t; };
}
RevlistOption WithAuthor(std::string author) {
  return [author = std::move(author)](revlistConfig& cfg) { cfg.author = author; };
}
// Takes a bool, so a later false undoes an earlier true. Git applies the flag to the author
// pattern as well as to the message patterns.
RevlistOption WithIgnoreCase(bool ignoreCase) {
  return [ignoreCase](revlistConfig& cfg) { cfg.regexIgnoreCase = ignoreCase; };
}
RevlistOption WithCommitMessagePatterns(std::vector<std::string> patterns) {
  return [patterns = std::move(patterns)](revlistConfig& cfg) { cfg.commitMessagePatterns = patterns; };
}
RevlistOption WithSkipRevlistResult(std::function<bool(const RevisionResult&)> skip) {
  return [skip = std::move(skip)](revlistConfig& cfg) { cfg.skipResult = skip; };
}
RevlistOption WithSkip(uint64_t n) {
  return [n](revlistConfig& cfg) { cfg.skip = n; };
}
RevlistOption WithPaths(std::vector<std::string> paths) {
  return [paths = std::move(paths)](revlistConfig& cfg) { cfg.paths = paths; };
}
RevlistOption WithCmdOpts(std::vector<gitcmd::CmdOpt> opts) {
  return [opts = std::move(opts)](revlistConfig& cfg) { cfg.cmdOpts.insert(cfg.cmdOpts.end(), opts.begin(), opts.end()); };
}
// Git does the counting, before the skip function sees a result: with a limit of 3 and two results
// dropped, one is left.
RevlistOption WithMaxCount(uint64_t n) {
  return [n](revlistConfig& cfg) { cfg.maxCount = n; };
}
RevlistOption WithTrailers() {
  return [](revlistConfig& cfg) { cfg.trailers = true; };
}
// Switches the command from rev-list to log; refuse() then requires WithPaths with exactly one
// path.
RevlistOption WithFollow() {
  return [](revlistConfig& cfg) { cfg.follow = true; };
}

// The format must print the object ID first and then a space, because produce() splits there.
ForEachRefOption WithForEachRefFormat(std::string format) {
  return [format = std::move(format)](forEachRefConfig& cfg) { cfg.format = format; };
}
ForEachRefOption WithSortField(std::string field) {
  return [field = std::move(field)](forEachRefConfig& cfg) { cfg.sortField = field; };
}
ForEachRefOption WithPointsAt(std::string oid) {
  return [oid = std::move(oid)](forEachRefConfig& cfg) { cfg.pointsAt = oid; };
}
ForEachRefOption WithCount(int64_t count) {
  return [count](forEachRefConfig& cfg) { cfg.count = count; };
}

// The config lives only as long as the constructor needs it; the iterator keeps the skip function
// and the trailers switch.
std::unique_ptr<RevisionIterator> Revlist(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                          std::vector<std::string> revisions, std::vector<RevlistOption> opts) {
  revlistConfig cfg;
  for (const RevlistOption& opt : opts) opt(cfg);
  return std::make_unique<revlistIterator>(ctx, repo, std::move(revisions), std::move(cfg));
}

std::unique_ptr<RevisionIterator> ForEachRef(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                             std::vector<std::string> patterns, std::vector<ForEachRefOption> opts) {
  forEachRefConfig cfg;
  for (const ForEachRefOption& opt : opts) opt(cfg);
  return std::make_unique<forEachRefIterator>(ctx, repo, std::move(patterns), cfg);
}

}  // namespace ostrel::gitpipe

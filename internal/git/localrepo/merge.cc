// Merging two commits with `git merge-tree --write-tree`, and reading its
// NUL-separated report of a conflicted merge.
#include "internal/git/localrepo/merge.h"

#include <charconv>
#include <limits>
#include <set>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/repo.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {

const Error ErrMergeTreeUnrelatedHistory = NewError("unrelated histories");

namespace {

// Compared with the whole of standard error less one trailing newline: with other wording, or
// another line beside it, MergeTree falls through to its general error.
constexpr std::string_view kUnrelatedHistories = "fatal: refusing to merge unrelated histories";

// text split at every occurrence of sep; an empty text is one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  // The pieces are views into text, which must outlive them. A separator at the end leaves an
  // empty last piece: "1\0p\0" gives "1", "p" and "". Even an empty text gives a piece, which
  // front() and pop_back() in parseMergeTreeError rely on.
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The fields of text between runs of white space.
std::vector<std::string_view> fields(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  for (size_t start = text.find_first_not_of(kSpace); start != std::string_view::npos;) {
    // The last field may have no space after it: find_first_of then gives npos, which min turns
    // into the text's end. The next search starts there, finds nothing and stops the loop.
    const size_t end = std::min(text.find_first_of(kSpace, start), text.size());
    out.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kSpace, end);
  }
  return out;
}

// A non-negative number of the given base made only of digits, that fits T.
template <typename T>
Result<T> parseUnsigned(std::string_view text, int base) {
  T value{};
  // from_chars stops at the first character that is no digit of the base and still reports
  // success, so the check below compares the end as well: "100648" in base 8 stops at the 8. An
  // empty text fails through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Tested before the syntax check, which would report the overflow as bad syntax. Eleven octal
  // sevens, for example, need 33 bits and do not fit an int32_t.
  if (ec == std::errc::result_out_of_range) return std::unexpected(Errorf("parsing %q: value out of range", text));
  // from_chars takes a leading minus for signed types: refuse it here.
  if (ec != std::errc() || end != text.data() + text.size() || text.starts_with('-')) {
    return std::unexpected(Errorf("parsing %q: invalid syntax", text));
  }
  return value;
}

Error parseConflictingFileInfo(const git::ObjectHash& hash, const mergeTreeConfig& cfg, MergeTreeConflictError& conflict,
                               const std::vector<std::string_view>& records) {
  conflict.ConflictingFileInfo.reserve(records.size());
  for (std::string_view record : records) {
    // The entry joins conflict before it is checked. A bad record leaves a half-filled one behind,
    // but the caller then drops the whole conflict and returns just the error.
    ConflictingFileInfo& info = conflict.ConflictingFileInfo.emplace_back();
    // cfg has to match the flags Git ran with: under --name-only a record is the bare path, and a
    // TAB in it belongs to the name.
    if (cfg.conflictingFileNamesOnly) {
      info.FileName = record;
      continue;
    }
    // "<mode> <oid> <stage>\t<path>": the path is everything after the
    // first TAB, TABs of its own included.
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos) {
      return structerr::NewInternal("parsing conflicting file info: %s", record);
    }
    const std::vector<std::string_view> parts = fields(record.substr(0, tab));
    if (parts.size() != 3) return structerr::NewInternal("parsing conflicting file info: %s", record);

    Result<int32_t> mode = parseUnsigned<int32_t>(parts[0], 8);
    if (!mode) return structerr::NewInternal("parsing mode: %w", mode.error());
    Result<git::ObjectID> oid = hash.FromHex(parts[1]);
    if (!oid) return structerr::NewInternal("hex to oid: %w", oid.error());
    Result<uint32_t> stage = parseUnsigned<uint32_t>(parts[2], 10);
    if (!stage) return structerr::NewInternal("converting stage to int: %w", stage.error());
    // Checked before the cast, so that Stage gets one of the three named values. Stage 0 is
    // refused too: in Git's index it marks an entry without conflict.
    if (*stage < MergeStageAncestor || *stage > MergeStageTheirs) {
      return structerr::NewInternal("invalid value for stage: %d", *stage);
    }

    info.Mode = *mode;
    info.OID = std::move(*oid);
    info.Stage = static_cast<MergeStage>(*stage);
    info.FileName = record.substr(tab + 1);
  }
  return nullptr;
}

}  // namespace

MergeTreeOption WithAllowUnrelatedHistories() {
  return [](mergeTreeConfig& cfg) { cfg.allowUnrelatedHistories = true; };
}
MergeTreeOption WithConflictingFileNamesOnly() {
  return [](mergeTreeConfig& cfg) { cfg.conflictingFileNamesOnly = true; };
}
MergeTreeOption WithMergeBase(git::Revision base) {
  // base is copied out of the closure, not moved, so one option can serve several MergeTree calls.
  return [base = std::move(base)](mergeTreeConfig& cfg) { cfg.mergeBase = base; };
}

std::vector<std::string> MergeTreeConflictError::ConflictedFiles() const {
  std::vector<std::string> files;
  std::set<std::string_view> seen;
  // The namespace is needed: inside the class the bare name means the member vector, which hides
  // the type.
  for (const localrepo::ConflictingFileInfo& info : ConflictingFileInfo) {
    if (seen.insert(info.FileName).second) files.push_back(info.FileName);
  }
  return files;
}

std::pair<git::ObjectID, Error> parseMergeTreeError(const git::ObjectHash& hash, const mergeTreeConfig& cfg,
                                                    std::string_view output) {
  MergeTreeConflictError conflict;

  // Finds the NUL that ends the last entry, or the tree ID when there are no entries, and the
  // empty record after it. The length is spelled out because a view of the bare literal would stop
  // at its first NUL, be empty and match at 0.
  const size_t cut = output.find(std::string_view("\0\0", 2));
  if (cut == std::string_view::npos) {
    return {{}, structerr::NewInternal("couldn't parse merge tree output: %s", output)};
  }
  const std::string_view sectionOne = output.substr(0, cut);
  const std::string_view sectionTwo = output.substr(cut + 2);

  std::vector<std::string_view> records = split(sectionOne, '\0');
  Result<git::ObjectID> tree = hash.FromHex(records.front());
  if (!tree) return {{}, structerr::NewInternal("hex to oid: %w", tree.error())};
  records.erase(records.begin());
  if (Error err = parseConflictingFileInfo(hash, cfg, conflict, records)) return {{}, err};

  // Every field of a message ends in a NUL: what follows the last one is no
  // field.
  std::vector<std::string_view> pieces = split(sectionTwo, '\0');
  pieces.pop_back();
  // i stands on the path count of a message. For "2\0p\0q\0T\0text\0" at i = 0 the paths are
  // pieces 1 and 2, the type is 3, the text 4, and the next message starts at 5.
  for (size_t i = 0; i < pieces.size();) {
    Result<size_t> count = parseUnsigned<size_t>(pieces[i], 10);
    if (!count) return {{}, structerr::NewInternal("converting number of paths to int: %w", count.error())};
    // Written so that no huge count can overflow the sum.
    if (*count >= pieces.size() || i + *count + 2 >= pieces.size()) {
      // A count of 1 followed by just a path and a type ends here: the text would be piece 3, and
      // there are 3 pieces, 0 to 2.
      return {{}, structerr::NewInternal("incorrect number of fields: %s", sectionTwo)};
    }
    const size_t n = *count;
    localrepo::ConflictInfoMessage& message = conflict.ConflictInfoMessage.emplace_back();
    message.Paths.assign(pieces.begin() + static_cast<ptrdiff_t>(i) + 1,
                         pieces.begin() + static_cast<ptrdiff_t>(i + n) + 1);
    message.Type = pieces[i + n + 1];
    message.Message = pieces[i + n + 2];
    i += n + 3;
  }

  // A successful parse still returns an error, the conflict itself, so callers tell it from a
  // parse failure by its type.
  return {std::move(*tree), Error(std::move(conflict))};
}

std::pair<git::ObjectID, Error> Repo::MergeTree(const Context& ctx, const std::string& ours, const std::string& theirs,
                                                const std::vector<MergeTreeOption>& opts) {
  mergeTreeConfig cfg;
  for (const MergeTreeOption& opt : opts) opt(cfg);

  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"-z"}, gitcmd::Flag{"--write-tree"}};
  if (cfg.allowUnrelatedHistories) flags.emplace_back(gitcmd::Flag{"--allow-unrelated-histories"});
  if (cfg.conflictingFileNamesOnly) flags.emplace_back(gitcmd::Flag{"--name-only"});
  if (!cfg.mergeBase.String().empty()) flags.emplace_back(gitcmd::RevisionFlag{"--merge-base", cfg.mergeBase.String()});

  // Fetched before the merge runs: both the clean and the conflicted result need it to read the
  // tree ID.
  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return {{}, structerr::NewInternal("getting object hash %w", hash.error())};

  StringWriter stdoutBuf;
  StringWriter stderrBuf;
  Error err = ExecAndWait(ctx, {.Name = "merge-tree", .Flags = std::move(flags), .Args = {ours, theirs}},
                          {gitcmd::WithStdout(stdoutBuf), gitcmd::WithStderr(stderrBuf)});
  if (!err) {
    const std::string_view out = stdoutBuf.str();
    Result<git::ObjectID> tree = hash->FromHex(out.substr(0, out.find('\0')));
    if (!tree) return {{}, structerr::NewInternal("hex to oid: %w", tree.error())};
    return {std::move(*tree), nullptr};
  }

  const auto [status, found] = command::ExitStatus(err);
  if (!found) return {{}, structerr::NewInternal("could not parse exit status of merge-tree(1)")};
  if (status == 1) {
    auto [tree, parseErr] = parseMergeTreeError(*hash, cfg, stdoutBuf.str());
    // Git also exits with 1, printing nothing, for a side it cannot read:
    // what it said goes with the parse error to the request log.
    if (const auto* structured = dynamic_cast<const structerr::Error*>(parseErr.node())) {
      // A conflict is no structerr::Error, so the cast gives null for it and it goes out
      // unchanged; just the parse failures gain metadata.
      parseErr = structured->WithMetadata("stderr", sanitizedStderr(stderrBuf.str()));
    }
    return {std::move(tree), std::move(parseErr)};
  }

  std::string_view stderrText = stderrBuf.str();
  if (stderrText.ends_with('\n')) stderrText.remove_suffix(1);
  if (stderrText == kUnrelatedHistories) return {{}, ErrMergeTreeUnrelatedHistory};
  return {{},
          structerr::NewInternal("merge-tree: %w", err)
              .WithMetadata("exit_status", status)
              .WithMetadata("stderr", sanitizedStderr(stderrBuf.str()))};
}

}  // namespace ostrel::localrepo

/*
 * Maps each Git subcommand the server runs to its flags, the configuration it is given and, for a
 * few, its own argument check. Command::CommandArgs looks a row up by name, uses the flags to
 * decide on "--end-of-options" and runs the row's check, or the default one when the row has none.
 * The configuration functions build a new list per call, combining settings of their own with
 * shared sets for packing, object checks and hidden references. The thread count in those sets is
 * worked out once and then reused.
 */
#include "internal/git/gitcmd/command_description.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "internal/base/format.h"
#include "internal/git/reference.h"
#include "internal/maxprocs/maxprocs.h"
#include "internal/ostrel/config/config.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitcmd {
namespace {

using config::GitConfig;
using Options = std::vector<GlobalOption>;

// The processor threads the process uses (fitted to its CPU quota at start).
unsigned CPUCount() { return static_cast<unsigned>(maxprocs::ProcessorThreads()); }

// Computed on the first call and kept for the life of the process, so the processor count must
// already be fitted to the quota by then; later changes have no effect.
const std::string& ThreadsValue() {
  static const std::string value = threadsConfigValue(CPUCount());
  return value;
}

// Keeps the order of both lists. That matters because Git lets the last pair win for a
// single-valued key, while keys such as hideRefs collect all their values.
void Append(Options& to, const Options& from) { to.insert(to.end(), from.begin(), from.end()); }

// A clone receives its objects the way a fetch does, hence the fetch.fsck prefix. With
// followRedirects off, Git treats an HTTP redirect as an error and does not go on to another URL.
Options CloneConfiguration(const Context& ctx) {
  Options opts{
      GitConfig{"init.templateDir", ""},
      GitConfig{"http.followRedirects", "false"},
      GitConfig{"transfer.bundleURI", "true"},
  };
  Append(opts, packConfiguration(ctx));
  Append(opts, templateFsckConfiguration(ctx, "fetch.fsck"));
  return opts;
}

Options FetchConfiguration(const Context& ctx) {
  // Git runs core.alternateRefsCommand through the shell with the alternate's path appended. The
  // "#" turns that path into a comment and "exit 0" prints nothing, so no references of an
  // alternate are listed. An unpackLimit of 0 keeps a fetched pack as a pack, however few objects
  // it holds, and does not unpack it into loose objects.
  Options opts{
      GitConfig{"core.alternateRefsCommand", "exit 0 #"},
      GitConfig{"fetch.writeCommitGraph", "false"},
      GitConfig{"http.followRedirects", "false"},
      GitConfig{"fetch.recurseSubmodules", "no"},
      GitConfig{"fetch.unpackLimit", "0"},
  };
  Append(opts, templateFsckConfiguration(ctx, "fetch.fsck"));
  Append(opts, packConfiguration(ctx));
  return opts;
}

Options GrepConfiguration(const Context&) { return {GitConfig{"grep.threads", ThreadsValue()}}; }

// Naming the default branch here keeps HEAD of a new repository independent of Git's built-in
// default and of the host's configuration.
Options InitConfiguration(const Context&) {
  return {GitConfig{"init.defaultBranch", "main"}, GitConfig{"init.templateDir", ""}};
}

Options RedirectConfiguration(const Context&) { return {GitConfig{"http.followRedirects", "false"}}; }

// Uses the same alternate and unpack settings as a fetch, but receive-pack reads its check levels
// under receive.fsck. With autogc off, a push does not start housekeeping by itself.
Options ReceivePackConfiguration(const Context& ctx) {
  Options opts{
      GitConfig{"core.alternateRefsCommand", "exit 0 #"},
      GitConfig{"receive.advertisePushOptions", "true"},
      GitConfig{"receive.autogc", "false"},
      GitConfig{"receive.unpackLimit", "0"},
  };
  Append(opts, hiddenReceivePackRefPrefixes(ctx));
  Append(opts, templateFsckConfiguration(ctx, "receive.fsck"));
  Append(opts, packConfiguration(ctx));
  return opts;
}

Options RepackConfiguration(const Context& ctx) {
  Options opts{GitConfig{"repack.writeBitmaps", "true"}, GitConfig{"repack.updateServerInfo", "false"}};
  Append(opts, packConfiguration(ctx));
  return opts;
}

// allowFilter permits partial clones. allowAnySHA1InWant lets a client ask for an object by its id
// even if no advertised reference leads to it.
Options UploadPackConfiguration(const Context& ctx) {
  Options opts{GitConfig{"uploadpack.allowFilter", "true"}, GitConfig{"uploadpack.allowAnySHA1InWant", "true"}};
  Append(opts, hiddenUploadPackRefPrefixes(ctx));
  Append(opts, packConfiguration(ctx));
  return opts;
}

// rev-list takes pseudo-revisions such as "--all" and "--not" among its
// positional arguments, so it gets no "--end-of-options"; arguments that
// start with a dash must be pseudo-revisions.
Error ValidateRevListArgs(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Ordinary revisions pass here unexamined; only words with a leading dash go on to the
    // pseudo-revision check. The first one refused ends the loop and is attached to the error as
    // metadata.
    if (!arg.starts_with('-')) continue;
    if (Error err = git::ValidateRevision(arg, {git::AllowPseudoRevision()})) {
      return structerr::NewInvalidArgument("validating positional argument: %w", err).WithMetadata("argument", arg);
    }
  }
  return nullptr;
}

// config reads "--end-of-options" before its positional arguments, so none
// of them can be taken for an option. Only the first (a key, or a pattern
// of keys) keeps the default check; a value may begin with "-".
Error ValidateConfigArgs(const std::vector<std::string>& args) {
  // Without positional arguments, as when listing the configuration, there is nothing to check,
  // and front() must not be called on an empty vector. With arguments {"user.name", "-x"} only
  // "user.name" is examined, so the call passes; {"-x"} is refused.
  if (args.empty()) return nullptr;
  return validatePositionalArg(args.front());
}

}  // namespace

// The map is allocated once and never freed, so references and row pointers stay valid until the
// process ends. The transparent comparator allows lookups by string_view without building a
// string.
const std::map<std::string, commandDescription, std::less<>>& commandDescriptions() {
  // Zero bits mean that the subcommand may update references and accepts "--end-of-options"; each
  // bit takes one of these away. kReadNoEnd is 1 | 2 = 3, which takes away both.
  constexpr unsigned kNone = 0;
  constexpr unsigned kRead = noRefUpdates;
  constexpr unsigned kReadNoEnd = noRefUpdates | noEndOfOptions;
  constexpr unsigned kWriteNoEnd = noEndOfOptions;
  // A row without a check of its own gets the default one, which refuses any positional argument
  // with a leading dash. For rows marked noEndOfOptions this matters most, as no separator word
  // comes before their arguments. A row marked noRefUpdates by mistake would let the subcommand
  // run without a hooks payload.
  static const auto* table = new std::map<std::string, commandDescription, std::less<>>{
      {"apply", {.flags = kRead}},
      {"archive", {.flags = kReadNoEnd}},
      {"blame", {.flags = kReadNoEnd}},
      {"bundle", {.flags = kRead, .opts = packConfiguration}},
      {"cat-file", {.flags = kRead}},
      {"check-attr", {.flags = kReadNoEnd}},
      {"check-ref-format", {.flags = kReadNoEnd}},
      {"checkout", {.flags = kWriteNoEnd}},
      {"clone", {.flags = kNone, .opts = CloneConfiguration}},
      {"commit", {.flags = kNone}},
      {"commit-graph", {.flags = kRead}},
      {"commit-tree", {.flags = kRead}},
      {"config", {.flags = kRead, .validatePositionalArgs = ValidateConfigArgs}},
      {"count-objects", {.flags = kRead}},
      {"diff", {.flags = kRead}},
      {"diff-pairs", {.flags = kRead}},
      {"diff-tree", {.flags = kRead}},
      {"fast-export", {.flags = kRead}},
      {"fetch", {.flags = kNone, .opts = FetchConfiguration}},
      {"filter-repo", {.flags = kWriteNoEnd}},
      {"for-each-ref", {.flags = kRead}},
      {"format-patch", {.flags = kRead}},
      {"fsck", {.flags = kRead, .opts = fsckConfiguration}},
      {"gc", {.flags = kRead, .opts = packConfiguration}},
      {"grep", {.flags = kReadNoEnd, .opts = GrepConfiguration}},
      {"hash-object", {.flags = kRead}},
      {"index-pack", {.flags = kReadNoEnd, .opts = packConfiguration}},
      {"init", {.flags = kRead, .opts = InitConfiguration}},
      {"last-modified", {.flags = kRead}},
      {"log", {.flags = kRead}},
      {"ls-remote", {.flags = kRead, .opts = RedirectConfiguration}},
      {"ls-tree", {.flags = kRead}},
      {"mailinfo", {.flags = kRead}},
      {"mailsplit", {.flags = kReadNoEnd}},
      {"merge-base", {.flags = kRead}},
      {"merge-file", {.flags = kRead}},
      {"merge-tree", {.flags = kRead}},
      {"mktag", {.flags = kRead}},
      {"mktree", {.flags = kRead}},
      {"multi-pack-index", {.flags = kRead}},
      {"pack-objects", {.flags = kRead, .opts = packConfiguration}},
      {"pack-refs", {.flags = kRead}},
      {"patch-id", {.flags = kReadNoEnd}},
      {"prune", {.flags = kRead}},
      {"prune-packed", {.flags = kRead}},
      {"push", {.flags = kRead, .opts = RedirectConfiguration}},
      {"range-diff", {.flags = kReadNoEnd}},
      {"read-tree", {.flags = kRead}},
      {"receive-pack", {.flags = kNone, .opts = ReceivePackConfiguration}},
      {"refs", {.flags = kRead}},
      {"remote", {.flags = kWriteNoEnd, .opts = RedirectConfiguration}},
      {"repack", {.flags = kRead, .opts = RepackConfiguration}},
      {"replay", {.flags = kRead}},
      {"rev-list", {.flags = kReadNoEnd, .validatePositionalArgs = ValidateRevListArgs}},
      {"rev-parse", {.flags = kReadNoEnd}},
      {"show", {.flags = kRead}},
      {"show-index", {.flags = kRead}},
      {"show-ref", {.flags = kRead}},
      {"symbolic-ref", {.flags = kNone}},
      {"tag", {.flags = kNone}},
      {"unpack-objects", {.flags = kReadNoEnd}},
      {"update-ref", {.flags = kNone}},
      {"upload-archive", {.flags = kReadNoEnd}},
      {"upload-pack", {.flags = kRead, .opts = UploadPackConfiguration}},
      {"version", {.flags = kRead}},
      {"write-tree", {.flags = kRead}},
  };
  return *table;
}

// Returns a pointer into the permanent table, so callers may keep it and must not free it. On
// nullptr, CommandArgs refuses the command as an invalid argument.
const commandDescription* LookupCommandDescription(std::string_view name) {
  const auto& table = commandDescriptions();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// Git applies windowMemory to each packing thread, so the total grows with the thread count: 16
// processor threads give 4 packing threads and up to 400m of window memory.
std::vector<GlobalOption> packConfiguration(const Context&) {
  return {
      GitConfig{"pack.windowMemory", "100m"},
      GitConfig{"pack.writeReverseIndex", "true"},
      GitConfig{"pack.threads", ThreadsValue()},
  };
}

std::vector<GlobalOption> fsckConfiguration(const Context& ctx) { return templateFsckConfiguration(ctx, "fsck"); }

namespace {

// The object checks that old repositories fail, which transfers ignore.
constexpr std::array<std::string_view, 3> kIgnoredFsckChecks = {"badTimezone", "missingSpaceBeforeDate",
                                                                "zeroPaddedFilemode"};

}  // namespace

// The prefix "receive.fsck" yields four pairs: transfer.fsckObjects=true, then
// receive.fsck.badTimezone=ignore and its two siblings. Git falls back to transfer.fsckObjects for
// both fetches and pushes, so the first pair does not depend on the prefix.
std::vector<GlobalOption> templateFsckConfiguration(const Context&, std::string_view prefix) {
  std::vector<GlobalOption> opts{GitConfig{"transfer.fsckObjects", "true"}};
  for (std::string_view check : kIgnoredFsckChecks) opts.push_back(GitConfig{Sprintf("%s.%s", prefix, check), "ignore"});
  return opts;
}

std::string IgnoredFsckChecks() {
  std::string list;
  for (std::string_view check : kIgnoredFsckChecks) {
    // The comma goes in front of every entry but the first, so the list has none at its end:
    // "badTimezone=ignore,missingSpaceBeforeDate=ignore,zeroPaddedFilemode=ignore".
    if (!list.empty()) list += ',';
    list += Sprintf("%s=ignore", check);
  }
  return list;
}

// Adds one pair per prefix; Git collects repeated hideRefs values, so a later pair does not
// replace an earlier one.
std::vector<GlobalOption> hiddenReceivePackRefPrefixes(const Context&) {
  std::vector<GlobalOption> opts;
  for (const auto& [prefix, type] : git::InternalRefPrefixes()) {
    switch (type) {
      case git::InternalReferenceHidden:
      case git::InternalReferenceReadOnly:
        // Pushes may neither see nor update any internal reference.
        opts.push_back(GitConfig{"receive.hideRefs", prefix});
        break;
      // A reference type added elsewhere has to be given a case here and in the upload-pack
      // variant; until then, building the configuration throws and the type is not silently left
      // visible.
      default:
        throw std::logic_error(Sprintf("unhandled internal reference type: %v", static_cast<int>(type)));
    }
  }
  return opts;
}

// Differs from the push variant in the read-only case, which adds no pair, so a read-only prefix
// is hidden from pushes but shown to fetches.
std::vector<GlobalOption> hiddenUploadPackRefPrefixes(const Context&) {
  std::vector<GlobalOption> opts;
  for (const auto& [prefix, type] : git::InternalRefPrefixes()) {
    switch (type) {
      case git::InternalReferenceHidden:
        opts.push_back(GitConfig{"uploadpack.hideRefs", prefix});
        break;
      case git::InternalReferenceReadOnly:
        // Fetches may see read-only references.
        break;
      default:
        throw std::logic_error(Sprintf("unhandled internal reference type: %v", static_cast<int>(type)));
    }
  }
  return opts;
}

std::string threadsConfigValue(unsigned cpus) {
  // 1 CPU gives log2 = 0, raised to 1; 6 give 2.58, cut to 2; 64 give 6. For 0 the logarithm is
  // minus infinity, which max turns into 1 before the cast to an integer.
  const double threads = std::max(1.0, std::floor(std::log2(static_cast<double>(cpus))));
  return Sprintf("%d", static_cast<int64_t>(threads));
}

}  // namespace ostrel::gitcmd

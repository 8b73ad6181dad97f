/*
 * Turns diff output made of raw lines followed by patches into one Diff per file. The constructor
 * queues all raw lines; each Parse() then takes the next one, pairs it with the next patch header,
 * reads the patch and applies the limits. A header read too early is held until its raw line comes
 * up, so both parts must list files in the same order. One Diff is reused, so its content has to
 * be taken before Parse() is called again.
 */
#include "internal/ostrel/diff/diff.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "internal/git/byte_pattern.h"
#include "internal/ostrel/diff/patch_reader.h"
#include "internal/ostrel/diff/strconv.h"

namespace ostrel::diff {
namespace {

// Compiled once, on first use. A status such as "R090" may carry digits, and the last group stays
// empty when the line has a single path.
const RE2& rawSHA1LineRegexp() {
  static const auto re = git::CompileBytePattern(
      R"re(^:(\d+) (\d+) ([[:xdigit:]]{40}) ([[:xdigit:]]{40}) ([ADTUXMRC]\d*)\t(.*?)(?:\t(.*?))?$)re");
  return *re;
}

// Needs 64 hex digits instead of 40, so an ID of the wrong length for the format is a mismatch.
const RE2& rawSHA256LineRegexp() {
  static const auto re = git::CompileBytePattern(
      R"re(^:(\d+) (\d+) ([[:xdigit:]]{64}) ([[:xdigit:]]{64}) ([ADTUXMRC]\d*)\t(.*?)(?:\t(.*?))?$)re");
  return *re;
}

// Quotes are removed only as a pair, so a lone quote character stays; escapes are decoded either
// way.
std::string unquoteAndUnescape(std::string_view path) {
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  return internal::unescape(path);
}

// Fields are set as they are parsed, so d may be half filled when an error is returned.
Error parseRawLine(const git::ObjectHash& object_hash, std::string_view line, Diff& d) {
  const RE2* re = nullptr;
  if (object_hash.Format == "sha1") {
    re = &rawSHA1LineRegexp();
  } else if (object_hash.Format == "sha256") {
    re = &rawSHA256LineRegexp();
  } else {
    return Errorf("cannot parse raw diff line with unknown object format %q", object_hash.Format);
  }
  // The patterns are anchored at both ends of the line without its
  // newline, which is what the multi-line anchors of a line search mean and
  // lets the engine skip searching for a start.
  if (line.ends_with('\n')) line.remove_suffix(1);
  // These point into line, which is why the IDs are copied into d.
  re2::StringPiece old_mode, new_mode, from_id, to_id, status, from_path, to_path;
  if (!RE2::PartialMatch(line, *re, &old_mode, &new_mode, &from_id, &to_id, &status, &from_path, &to_path)) {
    return NewError("raw line regexp mismatch");
  }
  // Modes are octal: "100644" becomes 33188.
  Result<int32_t> mode = strconv::ParseInt32(std::string_view(old_mode.data(), old_mode.size()), 8);
  if (!mode) return Errorf("raw old mode: %w", mode.error());
  d.OldMode = *mode;
  mode = strconv::ParseInt32(std::string_view(new_mode.data(), new_mode.size()), 8);
  if (!mode) return Errorf("raw new mode: %w", mode.error());
  d.NewMode = *mode;
  d.FromID.assign(from_id.data(), from_id.size());
  d.ToID.assign(to_id.data(), to_id.size());
  // Keeps the letter and drops the score, so "R090" gives 'R'; the pattern guarantees at least one
  // character.
  d.Status = status[0];
  d.FromPath = unquoteAndUnescape(std::string_view(from_path.data(), from_path.size()));
  if (d.Status == 'C' || d.Status == 'R') {
    d.ToPath = unquoteAndUnescape(std::string_view(to_path.data(), to_path.size()));
  } else {
    d.ToPath = d.FromPath;
  }
  return Error();
}

}  // namespace

// Lowers each number to its upper bound and keeps smaller ones; the other fields pass through
// unchanged.
Limits enforceUpperBound(Limits limits) {
  limits.MaxFiles = std::min(limits.MaxFiles, maxFilesUpperBound);
  limits.MaxLines = std::min(limits.MaxLines, maxLinesUpperBound);
  limits.MaxBytes = std::min(limits.MaxBytes, maxBytesUpperBound);
  limits.SafeMaxFiles = std::min(limits.SafeMaxFiles, safeMaxFilesUpperBound);
  limits.SafeMaxLines = std::min(limits.SafeMaxLines, safeMaxLinesUpperBound);
  limits.SafeMaxBytes = std::min(limits.SafeMaxBytes, safeMaxBytesUpperBound);
  limits.MaxPatchBytes = std::min(limits.MaxPatchBytes, maxPatchBytesUpperBound);
  return limits;
}

// A field left out here would carry over from one file to the next.
void Diff::Reset() {
  Binary = OverflowMarker = Collapsed = TooLarge = CollectAllPaths = false;
  Status = 0;
  lineCount = byteCount = 0;
  FromID.clear();
  ToID.clear();
  OldMode = NewMode = PatchSize = LinesAdded = LinesRemoved = 0;
  FromPath.clear();
  ToPath.clear();
  Patch.clear();
}

Parser::Parser(const git::ObjectHash& object_hash, Reader& src, Limits limits)
    : objectHash_(object_hash), limits_(enforceUpperBound(std::move(limits))), patchReader_(src) {
  cacheRawLines();
}

// Stops at the first line that doesn't start with ':', which is consumed. End of input is no
// error: finished_ stays false, so the queued lines are still parsed.
void Parser::cacheRawLines() {
  for (;;) {
    std::string line;
    if (Error err = patchReader_.ReadUntil('\n', line)) {
      if (err != ErrEOF) {
        err_ = err;
        finished_ = true;
      }
      return;
    }
    if (!line.starts_with(':')) return;
    rawLines_.push_back(std::move(line));
  }
}

bool Parser::fail(Error err) {
  err_ = std::move(err);
  finished_ = true;
  discardRest();
  return false;
}

// Reads the source to its end and ignores the result, so err_ is kept. If the source is a pipe,
// its writer can finish.
void Parser::discardRest() { (void)patchReader_.Discard(std::numeric_limits<size_t>::max()); }

Error Parser::initializeCurrentDiff() {
  currentDiff_.Reset();
  patchLength_ = 0;
  if (typeChangeAddition_) {
    // The addition half of a type change, built from the removal half's
    // record rather than printed and parsed again.
    currentDiff_.Status = 'A';
    currentDiff_.FromID = objectHash_.ZeroOID.String();
    currentDiff_.ToID = std::move(typeChangeAddition_->ToID);
    currentDiff_.NewMode = typeChangeAddition_->NewMode;
    // Copied first and moved afterwards, as both paths come from the same string.
    currentDiff_.FromPath = typeChangeAddition_->Path;
    currentDiff_.ToPath = std::move(typeChangeAddition_->Path);
    typeChangeAddition_.reset();
  } else {
    const std::string line = std::move(rawLines_.front());
    rawLines_.pop_front();
    if (Error err = parseRawLine(objectHash_, line, currentDiff_)) return err;
    // One 'T' line yields two Diffs, a removal and then an addition. The new mode and ID must be
    // saved before they are overwritten, and each half counts as a file.
    if (currentDiff_.Status == 'T') {
      typeChangeAddition_ = typeChangeAddition{currentDiff_.NewMode, currentDiff_.ToID, currentDiff_.FromPath};
      currentDiff_.NewMode = 0;
      currentDiff_.ToID = objectHash_.ZeroOID.String();
    }
  }
  ++filesProcessed_;
  return Error();
}

// The key is the last extension with its dot, or the whole name without one: "a/b.tar.gz" gives
// ".gz", "v1.2/Makefile" gives "Makefile".
int64_t Parser::maxPatchBytesFor() const {
  const auto& by_extension = limits_.MaxPatchBytesForFileExtension;
  if (by_extension.empty()) return limits_.MaxPatchBytes;
  std::string_view base = currentDiff_.ToPath;
  if (const size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  std::string_view key = base;
  if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) key = base.substr(dot);
  if (auto it = by_extension.find(std::string(key)); it != by_extension.end()) return it->second;
  return limits_.MaxPatchBytes;
}

// Must stay in step with the tests at the end of Parse(): if this says true and the patch is then
// kept, Parse() throws. The totals don't include the current file yet, so it is added here.
bool Parser::patchSureToBeDropped(int64_t patch_length) const {
  const diff::Diff& d = currentDiff_;
  const int64_t lines = linesProcessed_ + d.lineCount;
  const int64_t bytes = bytesProcessed_ + d.byteCount;
  if (limits_.CollapseDiffs && d.lineCount > 0 &&
      (filesProcessed_ > limits_.SafeMaxFiles || lines > limits_.SafeMaxLines || bytes > limits_.SafeMaxBytes)) {
    return true;
  }
  if (!limits_.EnforceLimits) return false;
  if (patch_length >= maxPatchBytesFor()) return true;
  return !limits_.PatchLimitsOnly &&
         (filesProcessed_ > limits_.MaxFiles || lines >= limits_.MaxLines || bytes >= limits_.MaxBytes);
}

// Lowers the totals again, leaving more room for later files; filesProcessed_ still counts this
// one.
void Parser::prunePatch() {
  linesProcessed_ -= currentDiff_.lineCount;
  bytesProcessed_ -= patchLength_;
  currentDiff_.ClearPatch();
  patchLength_ = 0;
}

bool Parser::Parse() {
  // A type change on the last raw line leaves the queue empty with its addition still pending.
  if (finished_ || (rawLines_.empty() && !typeChangeAddition_)) {
    discardRest();
    return false;
  }
  if (Error err = initializeCurrentDiff()) return fail(std::move(err));
  diff::Diff& d = currentDiff_;

  // If "a" has no patch and "b" has one, the header read for "a" is kept and used in the call for
  // "b".
  if (!nextPatchHeader_) {
    if (Error err = internal::readDiffHeader(patchReader_, nextPatchHeader_)) return fail(std::move(err));
  }
  // A file without a patch in the output (or one whose header has not come
  // yet): the header waits for a later raw line, and no limit is tested.
  if (!nextPatchHeader_ ? !d.FromPath.empty() : !internal::headerHasOldPath(*nextPatchHeader_, d.FromPath)) {
    return true;
  }
  nextPatchHeader_.reset();

  // After collection stops, patches are still read, without storing the text, to reach the next
  // header.
  internal::PatchBody body{d, !stopPatchCollection_};
  // Each piece of the patch ends the line and byte totals of this file
  // (the caller's totals grow only after the whole patch), so these tests
  // only ever turn true while it is read.
  auto sure_dropped = [this](int64_t length) { return patchSureToBeDropped(length); };
  if (Error err = internal::readNextDiff(patchReader_, body, sure_dropped)) return fail(std::move(err));
  patchLength_ = body.length;

  linesProcessed_ += d.lineCount;
  bytesProcessed_ += d.byteCount;
  // Recorded before pruning sets patchLength_ to zero, and capped at 2147483647.
  d.PatchSize = static_cast<int32_t>(std::min<int64_t>(patchLength_, std::numeric_limits<int32_t>::max()));

  if (limits_.CollapseDiffs && d.lineCount > 0 &&
      (filesProcessed_ > limits_.SafeMaxFiles || linesProcessed_ > limits_.SafeMaxLines ||
       bytesProcessed_ > limits_.SafeMaxBytes)) {
    prunePatch();
    d.Collapsed = true;
    if (limits_.CollectAllPaths) d.CollectAllPaths = true;
  }
  if (limits_.EnforceLimits) {
    if (patchLength_ >= maxPatchBytesFor()) {
      prunePatch();
      d.TooLarge = true;
    }
    // Reaching MaxLines or MaxBytes exactly already overflows, while exactly MaxFiles files are
    // allowed.
    if (!(filesProcessed_ <= limits_.MaxFiles && linesProcessed_ < limits_.MaxLines &&
          bytesProcessed_ < limits_.MaxBytes) &&
        !limits_.PatchLimitsOnly) {
      d.ClearPatch();
      patchLength_ = 0;
      if (limits_.CollectAllPaths) {
        d.CollectAllPaths = true;
        stopPatchCollection_ = true;
      } else {
        // This call still returns true with a bare marker; the next one drains the input and
        // returns false.
        finished_ = true;
        d.Reset();
      }
      // Set after Reset(), which would clear it.
      d.OverflowMarker = true;
    }
  }
  // The text was left unstored only where the limits drop it.
  if (body.dropped && patchLength_ != 0) throw std::logic_error("diff: a patch kept after its text was dropped");
  return true;
}

}  // namespace ostrel::diff

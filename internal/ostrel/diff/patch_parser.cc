/*
 * Pairs a known list of entries with the patches of a stream, one entry per Parse call. A header
 * that doesn't match the current entry waits in nextSrcHeader_ for a later one, so the entries
 * must be in patch order. Errors and the end of the list set done_, after which Parse returns
 * false.
 */
#include "internal/ostrel/diff/patch_parser.h"

#include <algorithm>
#include <limits>

#include "internal/ostrel/diff/patch_reader.h"

namespace ostrel::diff {

PatchParser::PatchParser(Reader& src, std::vector<Raw> raw_info, int32_t patch_limit,
                         const git::ObjectHash& object_hash)
    : reader_(src),
      rawInfo_(std::make_move_iterator(raw_info.begin()), std::make_move_iterator(raw_info.end())),
      patchLimit_(patch_limit),
      objectHash_(object_hash) {}

bool PatchParser::Parse() {
  if (done_) return false;
  if (rawInfo_.empty()) {
    done_ = true;
    (void)reader_.Discard(std::numeric_limits<size_t>::max());
    return false;
  }
  Raw entry = std::move(rawInfo_.front());
  rawInfo_.pop_front();
  if (entry.Status == 'T') {
    Raw addition = entry;
    addition.SrcMode = 0;
    addition.SrcOID = objectHash_.ZeroOID.String();
    addition.Status = 'A';
    // Put back at the front, the addition half is what the next Parse takes, matching the order of
    // Git's two patches.
    rawInfo_.push_front(std::move(addition));
    entry.DstOID = objectHash_.ZeroOID.String();
  }

  diff_.Reset();
  diff_.FromID = entry.SrcOID;
  diff_.ToID = entry.DstOID;
  diff_.FromPath = entry.SrcPath;
  diff_.ToPath = entry.DstPath;

  if (!nextSrcHeader_) {
    if (Error err = internal::readDiffHeader(reader_, nextSrcHeader_)) {
      err_ = Errorf("read diff header: %w", err);
      done_ = true;
      return false;
    }
  }
  // At the end of input no header is set, so the remaining entries with an old path come back
  // without a patch.
  if (!nextSrcHeader_ ? !entry.SrcPath.empty() : !internal::headerHasOldPath(*nextSrcHeader_, entry.SrcPath)) {
    return true;
  }
  nextSrcHeader_.reset();

  internal::PatchBody body{diff_, true};
  // Only a patch longer than the limit is dropped.
  auto sure_dropped = [this](int64_t length) { return patchLimit_ != 0 && length > patchLimit_; };
  if (Error err = internal::readNextDiff(reader_, body, sure_dropped)) {
    err_ = Errorf("read diff content: %w", err);
    done_ = true;
    return false;
  }
  diff_.PatchSize = static_cast<int32_t>(std::min<int64_t>(body.length, std::numeric_limits<int32_t>::max()));
  if (patchLimit_ != 0 && diff_.PatchSize > patchLimit_) {
    diff_.TooLarge = true;
    diff_.ClearPatch();
  }
  return true;
}

}  // namespace ostrel::diff

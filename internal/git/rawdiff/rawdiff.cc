/*
 * Takes one record per call off the stream, strictly left to right, so a call must start where the
 * last successful one stopped.
 */
#include "internal/git/rawdiff/rawdiff.h"

namespace ostrel::rawdiff {
namespace {

// Reads through the next delim into field, without the delim.
Error readField(BufferedReader& r, char delim, std::string& field) {
  if (Error err = r.ReadUntil(delim, field)) return err;
  // Relies on a successful read ending in the delim, so field is never empty here.
  field.pop_back();
  return Error();
}

}  // namespace

Result<Diff> Parser::NextDiff() {
  Result<char> colon = r_.ReadByte();
  if (!colon) return std::unexpected(colon.error());
  if (*colon != ':') return std::unexpected(NewError("expected leading colon in raw diff line"));

  Diff d;
  Error err;
  for (std::string* field : {&d.SrcMode, &d.DstMode, &d.SrcSHA, &d.DstSHA}) {
    if ((err = readField(r_, ' ', *field))) break;
  }
  if (!err) err = readField(r_, '\0', d.Status);
  if (!err) err = readField(r_, '\0', d.SrcPath);
  // Reading this for "M" would swallow the following record up to its first NUL.
  if (!err && !d.Status.empty() && (d.Status[0] == 'C' || d.Status[0] == 'R')) err = readField(r_, '\0', d.DstPath);
  if (err) return std::unexpected(Errorf("read raw diff: %w", err));
  return d;
}

}  // namespace ostrel::rawdiff

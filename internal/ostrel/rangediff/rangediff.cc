#include "internal/ostrel/rangediff/rangediff.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <span>

#include "internal/base/format.h"
#include "internal/git/byte_pattern.h"

namespace ostrel::rangediff {
namespace {

// A pair line: each side's number (or "-") and commit (or dashes), the
// symbol between them and the title.
const std::shared_ptr<const RE2> commitPairRegex = git::CompileBytePattern(
    R"(^ *(-|(\d+)): +(-+|([a-f0-9]+)) ([>=!<]) +(-|(\d+)): +(-+|([a-f0-9]+)) (.*)$)");

}  // namespace

Result<Comparator> ParseCompareSymbol(std::string_view symbol) {
  if (symbol == "=") return ::ostrel::RangeDiffResponse::COMPARATOR_EQUAL_UNSPECIFIED;
  if (symbol == ">") return ::ostrel::RangeDiffResponse::COMPARATOR_GREATER_THAN;
  if (symbol == "<") return ::ostrel::RangeDiffResponse::COMPARATOR_LESS_THAN;
  if (symbol == "!") return ::ostrel::RangeDiffResponse::COMPARATOR_NOT_EQUAL;
  return std::unexpected(Errorf("invalid compare symbol: %s", symbol));
}

std::optional<rangediff::CommitPair> Parser::pairOf(std::string_view line) {
  // Groups 3, 5, 8 and 10 of the pattern.
  re2::StringPiece from, symbol, to, title;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), *commitPairRegex, nullptr, nullptr, &from, nullptr,
                      &symbol, nullptr, nullptr, &to, nullptr, &title)) {
    return std::nullopt;
  }
  // Only blanks and the number come before the first ":".
  const size_t column = line.find(':');
  if (!pairColumn_) pairColumn_ = column;
  if (column != *pairColumn_) return std::nullopt;
  rangediff::CommitPair pair;
  pair.FromCommit = std::string(from.data(), from.size());
  pair.ToCommit = std::string(to.data(), to.size());
  // The pattern admits only the four symbols.
  pair.Comparison = ParseCompareSymbol(std::string_view(symbol.data(), symbol.size())).value();
  pair.CommitMessageTitle = std::string(title.data(), title.size());
  return pair;
}

bool Parser::fail(Error err) {
  err_ = std::move(err);
  finished_ = true;
  return false;
}

bool Parser::Parse() {
  if (finished_) {
    std::array<char, 4096> discard;
    while (patchReader_.Read(std::span<char>(discard))) {
    }
    return false;
  }
  currentCommitPair_ = std::exchange(nextCommitPair_, std::nullopt);
  // Only a changed pair has patch lines, whether its line was read now or
  // held back by the previous call.
  if (currentCommitPair_ && currentCommitPair_->Comparison != ::ostrel::RangeDiffResponse::COMPARATOR_NOT_EQUAL) {
    return true;
  }

  std::string line;
  for (;;) {
    if (atEnd_) {
      finished_ = true;
      return currentCommitPair_.has_value();
    }
    line.clear();
    if (Error err = patchReader_.ReadUntil('\n', line)) {
      if (err != ErrEOF) return fail(Errorf("reading patch data: %w", err));
      // Text after the last newline is a line of its own.
      atEnd_ = true;
      if (line.empty()) continue;
    } else {
      line.pop_back();
    }

    if (std::optional<rangediff::CommitPair> pair = pairOf(line)) {
      if (currentCommitPair_) {
        nextCommitPair_ = std::move(pair);
        return true;
      }
      currentCommitPair_ = std::move(pair);
      if (currentCommitPair_->Comparison != ::ostrel::RangeDiffResponse::COMPARATOR_NOT_EQUAL) return true;
      continue;
    }
    if (!currentCommitPair_) return fail(Errorf("range-diff commit pair not found, current line: %s", line));
    if (line.size() < PatchDataPrefixWhiteSpaceLength) {
      return fail(Errorf("range-diff patch data too short, line size: %d", line.size()));
    }
    currentCommitPair_->PatchData.append(line, PatchDataPrefixWhiteSpaceLength);
    currentCommitPair_->PatchData += '\n';
  }
}

}  // namespace ostrel::rangediff

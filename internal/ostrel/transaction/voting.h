// Voting only where the request takes part in a router transaction, and
// replacing a locked file with votes around the replacement (how Git
// configuration, alternates and other single files of a repository are
// rewritten).
//
// Thread safety: the functions hold no state; a writer belongs to its caller.
#ifndef OSTREL_INTERNAL_OSTREL_TRANSACTION_VOTING_H_
#define OSTREL_INTERNAL_OSTREL_TRANSACTION_VOTING_H_

#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/safe/locking_file_writer.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::transaction {

// fn's result when the request takes part in a transaction; success without
// calling fn when it takes part in none; the error of reading a malformed
// transaction otherwise.
Error RunOnContext(const Context& ctx, const std::function<Error(const txinfo::Transaction&)>& fn);

// Casts vote in phase through manager when the request takes part in a
// transaction.
Error VoteOnContext(const Context& ctx, Manager& manager, const voting::Vote& vote, voting::Phase phase);

// The text voted on in the preparing phase of CommitLockedFile.
inline constexpr char kPreparingCommitLockedFile[] = "preparing commit locked file";

// Locks writer, which holds the complete new content and is not yet locked,
// and commits it. Inside a transaction it first votes Preparing on the fixed
// text above and Prepared on the new content, and votes Committed on the
// content after the commit. A failed lock or vote leaves the target
// untouched; the caller closes the writer on every way out, which drops the
// lock and the new content when no commit happened.
Error CommitLockedFile(const Context& ctx, Manager& manager, safe::LockingFileWriter& writer);

}  // namespace ostrel::transaction

#endif  // OSTREL_INTERNAL_OSTREL_TRANSACTION_VOTING_H_

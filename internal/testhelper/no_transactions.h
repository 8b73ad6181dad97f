// A transaction manager for the tests of code that takes part in no
// transaction.
#ifndef OSTREL_INTERNAL_TESTHELPER_NO_TRANSACTIONS_H_
#define OSTREL_INTERNAL_TESTHELPER_NO_TRANSACTIONS_H_

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/ostrel/transaction/manager.h"

namespace ostrel::testhelper {

// Any vote or stop fails the test (and the call). Thread-safe.
class NoTransactions final : public transaction::Manager {
 public:
  Error Stop(const Context&, const txinfo::Transaction&) override {
    ADD_FAILURE() << "unexpected stop";
    return NewError("unexpected stop");
  }
  Error Vote(const Context&, const txinfo::Transaction&, const voting::Vote&, voting::Phase) override {
    ADD_FAILURE() << "unexpected vote";
    return NewError("unexpected vote");
  }
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_NO_TRANSACTIONS_H_

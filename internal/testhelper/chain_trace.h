// ChainTrace: the names of the interceptor chain members that calls
// passed, in order, for tests of how a server factory chains its members.
// A test's probe (a hook on the factory's members, or an interceptor of its
// own) calls Add as a call passes it; the test takes the names after the
// call.
//
// Thread safety: Add may be called from any of the server's threads;
// Take from any thread.
#ifndef OSTREL_INTERNAL_TESTHELPER_CHAIN_TRACE_H_
#define OSTREL_INTERNAL_TESTHELPER_CHAIN_TRACE_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testhelper {

class ChainTrace {
 public:
  // What was added since the last Take, in order.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(names_, {});
  }

 protected:
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_CHAIN_TRACE_H_

// Loopback addresses for the servers that tests start.
#ifndef OSTREL_INTERNAL_TESTHELPER_NET_H_
#define OSTREL_INTERNAL_TESTHELPER_NET_H_

#include <string>

#include "internal/base/error.h"

namespace ostrel::testhelper {

// "127.0.0.1:<port>" of a port that is free when asked (a server binds it a
// moment later, and again when restarted). It comes from below the kernel's
// range of ephemeral ports where there is room: a port of that range, once
// let go, may become the source port of any connection made meanwhile on
// the machine (by a test running beside this one, say), and the server's
// bind would fail. Another test may still pick the same port at the same
// moment: a server that finds its port taken is best started again on
// another.
Result<std::string> FreeLoopbackAddress();

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_NET_H_

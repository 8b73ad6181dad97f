// A dump of every thread of the process with its call stack, for reports
// about a process that is stuck.
//
// The text holds one block per thread, blocks separated by a blank line. A
// block begins with the header "goroutine <id> [<state>]:" and lists the
// thread's frames, innermost first, two lines each: the function, then a
// tab and the module with the offset of the address in it. The main thread
// has ID 1, every other thread its kernel thread ID. The state is "running"
// for a thread on a processor or ready for one, otherwise what it waits for
// as far as its system call tells ("futex wait", "IO wait", "sleep",
// "process wait", "syscall <n>"), or "sleeping", "disk sleep", "stopped".
// How long a thread has waited is not known here, so headers carry no wait
// time.
//
// Each thread's stack is taken on that thread, in a handler of a real-time
// signal reserved for this purpose; a thread that blocks the signal or does
// not answer within a short time is listed without frames. Threads
// interrupted in a system call that is not restarted see EINTR.
//
// Thread safety: dumps are serialised; DumpTasks may be called from any
// thread.
#ifndef OSTREL_INTERNAL_BASE_TASKDUMP_H_
#define OSTREL_INTERNAL_BASE_TASKDUMP_H_

#include <string>

#include "internal/base/error.h"

namespace ostrel {

// The dump, or the error that kept it from being taken (the thread list or
// the signal handler not available).
Result<std::string> DumpTasks();

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_TASKDUMP_H_

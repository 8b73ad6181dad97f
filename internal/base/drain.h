// Draining pipes without a thread per pipe: the output of child processes
// bound for memory (a buffer, the log).
//
// A PipeDrain reads one pipe into a sink. While nobody waits for it, one
// background thread shared by every drain of the process reads what
// arrives, so a child never blocks on a full pipe. Finish then reads the
// rest on the calling thread until the pipe's end: the thread that waits
// for a child is the one its exit wakes, with no hand-over between threads
// (which costs more than the rest of a short child's life on a busy
// machine).
//
// The sink must not block for long: the background thread serves every
// drain of the process.
//
// Thread safety: Start and Finish may be called from any thread; the sink
// is called by one thread at a time.
#ifndef OSTREL_INTERNAL_BASE_DRAIN_H_
#define OSTREL_INTERNAL_BASE_DRAIN_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel {

class PipeDrain {
 public:
  // Starts draining fd (a pipe's read end, owned from now on) into sink,
  // which must outlive Finish. On failure fd stays the caller's.
  static Result<std::shared_ptr<PipeDrain>> Start(int fd, Writer& sink);
  ~PipeDrain();
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  // Reads the rest until the pipe's end (every writer has closed it) and
  // closes it. Returns the first error: of reading, or of the sink, which
  // stops the drain and closes the pipe early. Later calls return the same.
  Error Finish();

  // For the background thread: reads what is there without blocking.
  void Pump(char* buf, size_t size);

 private:
  PipeDrain(int fd, Writer& sink) : fd_(fd), sink_(sink) {}
  void CloseLocked();

  std::mutex finish_mu_;  // held through Finish, so that later calls wait for the first
  std::mutex mu_;         // guards the fields below
  int fd_;
  Writer& sink_;
  uint64_t id_ = 0;
  bool claimed_ = false;  // Finish has taken over
  bool done_ = false;
  Error err_;
};

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_DRAIN_H_

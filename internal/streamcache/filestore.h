// The files of one stream cache: where entries' files are created, and the
// clean-up walk that removes old ones.
//
// Files lie at "<dir>/<xx>/<id>-<n>": n counts the files this store has
// created (from 1), xx is n's low byte in two hexadecimal digits and id is
// ten random bytes in hexadecimal, drawn once per store, so that stores of
// other processes never reuse a name. Directories are created when the
// first file needs them (mode 0700), files exclusively, write-only, mode
// 0400.
//
// The clean-up walk runs once per interval (see cleanupInterval): it sets
// the directory's disk-usage gauge, gives every directory of the tree owner
// rwx, and removes every file (also those of earlier processes) last
// modified before the maximum age. It never follows a symbolic link (a link
// is removed as the file it is) and never removes a directory.
//
// Thread safety: Create and Stop may be called from any thread.
#ifndef OSTREL_INTERNAL_STREAMCACHE_FILESTORE_H_
#define OSTREL_INTERNAL_STREAMCACHE_FILESTORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/dontpanic/dontpanic.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"

namespace ostrel::streamcache {

// Makes the one-shot timer that paces a background loop, given its interval.
using TickerFactory = std::function<std::unique_ptr<helper::Ticker>(Duration interval)>;

// How often the expiry loop and the clean-up walk run for a maximum age:
// the age itself when it is positive and below a minute, else a minute.
Duration cleanupInterval(Duration maxAge);

class filestore {
 public:
  // Starts the clean-up walk, paced by a ticker from newTicker.
  filestore(std::string dir, Duration maxAge, log::Logger logger, const TickerFactory& newTicker);
  ~filestore();  // stops
  filestore(const filestore&) = delete;
  filestore& operator=(const filestore&) = delete;

  // A new file open for writing (its descriptor, owned by the caller) and
  // its name. Fails with "Create: mkdir: %w" or "Create: %w".
  Result<std::pair<int, std::string>> Create();

  // Ends the clean-up walk and waits for it; later calls do nothing.
  void Stop();

  // One pass of the walk with the given cut-off (files modified before it
  // go); what the loop runs after each interval.
  Error cleanWalk(std::chrono::system_clock::time_point cutoff);
  // The sum of the sizes of every entry below the directory.
  int64_t diskUsage() const;

 private:
  void walkLoop();

  const std::string dir_;
  const Duration maxAge_;
  const log::Logger logger_;
  std::unique_ptr<helper::Ticker> ticker_;

  std::mutex mu_;  // guards id_, counter_
  std::string id_;
  uint64_t counter_ = 0;

  std::once_flag stopOnce_;
  Context stopCtx_;
  CancelFunc stop_;
  dontpanic::Forever loop_;
};

}  // namespace ostrel::streamcache

#endif  // OSTREL_INTERNAL_STREAMCACHE_FILESTORE_H_

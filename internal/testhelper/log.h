// Log records for tests: a logger at debug level whose JSON records are kept
// in memory, written from any thread, with a way to wait for one.
#ifndef OSTREL_INTERNAL_TESTHELPER_LOG_H_
#define OSTREL_INTERNAL_TESTHELPER_LOG_H_

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/io.h"
#include "internal/log/logger.h"

namespace ostrel::testhelper {

class LogCapture final : public Writer, public std::enable_shared_from_this<LogCapture> {
 public:
  static std::shared_ptr<LogCapture> New() { return std::make_shared<LogCapture>(); }

  // A JSON logger at debug level writing here.
  log::Logger Logger() {
    return log::Logger(std::make_shared<log::Backend>(shared_from_this(), log::Format::kJSON, log::Level::kDebug));
  }

  // Every line written, unparsed.
  std::string Text() const;
  // Every line written, parsed as JSON (a line that is no JSON becomes a string).
  std::vector<nlohmann::json> Records() const;
  // The records with this message.
  std::vector<nlohmann::json> WithMessage(std::string_view msg) const;
  // Waits up to `timeout` until a record has this message; the records then.
  std::vector<nlohmann::json> WaitFor(std::string_view msg,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Error Write(std::string_view data) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  uint64_t writes_ = 0;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_LOG_H_

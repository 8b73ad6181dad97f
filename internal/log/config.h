// The logging section's keys that concern the logger.
#ifndef OSTREL_INTERNAL_LOG_CONFIG_H_
#define OSTREL_INTERNAL_LOG_CONFIG_H_

#include <string>

namespace ostrel::log {

struct Config {
  std::string Format;  // "json" or "text"
  std::string Level;   // the lowest level that is written

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace ostrel::log

#endif  // OSTREL_INTERNAL_LOG_CONFIG_H_

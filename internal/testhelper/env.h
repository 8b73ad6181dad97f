// Environment variables set for the length of a scope, so that tests sharing
// a process never see each other's settings.
#ifndef OSTREL_INTERNAL_TESTHELPER_ENV_H_
#define OSTREL_INTERNAL_TESTHELPER_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace ostrel::testhelper {

// Sets (or, for nullopt, unsets) one variable while it lives; the old value,
// or its absence, comes back when the object goes. Not for use while other
// threads read the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_ENV_H_

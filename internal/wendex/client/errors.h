// Errors of the platform's internal API client that callers recognise in a
// chain of wrapped errors.
#ifndef OSTREL_INTERNAL_WENDEX_CLIENT_ERRORS_H_
#define OSTREL_INTERNAL_WENDEX_CLIENT_ERRORS_H_

#include <string>

#include "internal/base/error.h"

namespace ostrel::client {

// The platform answered that the call was rate limited. Every instance
// matches every other in Is, so any one may serve as the target.
class WendexRateLimitedError final : public ErrorNode {
 public:
  std::string Message() const override { return "rate limited"; }
  bool Is(const Error& target) const override {
    return dynamic_cast<const WendexRateLimitedError*>(target.node()) != nullptr;
  }
  std::string TypeName() const override { return "client.WendexRateLimitedError"; }
};

}  // namespace ostrel::client

#endif  // OSTREL_INTERNAL_WENDEX_CLIENT_ERRORS_H_

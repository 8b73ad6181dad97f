#include "internal/grpc/middleware/panichandler/panichandler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::panichandler {
namespace {

template <typename T>
std::exception_ptr Thrown(T value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(PanicValueTest, ErrorsAndTexts) {
  const struct {
    const char* name;
    std::exception_ptr value;
    bool is_error;
    std::string text;
  } cases[] = {
      {"our error", Thrown(NewError("boom")), true, "boom"},
      {"standard exception", Thrown(std::out_of_range("index 3")), true, "index 3"},
      {"c string", Thrown("plain text"), false, "plain text"},
      {"string", Thrown(std::string("owned text")), false, "owned text"},
      {"other type", Thrown(42), false, "unknown exception"},
  };
  for (const auto& c : cases) {
    const Error err = PanicError(c.value);
    EXPECT_EQ(static_cast<bool>(err), c.is_error) << c.name;
    if (err) {
      EXPECT_EQ(err.Message(), c.text) << c.name;
    }
    EXPECT_EQ(PanicText(c.value), c.text) << c.name;
  }
}

TEST(AdditionalHandlersTest, RunInInstallationOrderPastAFaultyOne) {
  std::vector<std::string> calls;
  InstallPanicHandler([&](std::string_view method, std::exception_ptr value) {
    calls.push_back("first " + std::string(method) + " " + PanicText(value));
  });
  InstallPanicHandler([](std::string_view, std::exception_ptr) { throw std::runtime_error("faulty handler"); });
  InstallPanicHandler([&](std::string_view method, std::exception_ptr) { calls.push_back("third"); });
  ASSERT_EQ(AdditionalHandlerCount(), 3u);

  RunAdditionalHandlers("/ostrel.RefService/FindTag", Thrown("boom"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first /ostrel.RefService/FindTag boom", "third"}));
}

}  // namespace
}  // namespace ostrel::panichandler

#include "internal/log/custom_fields.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::log {
namespace {

TEST(CustomFieldsTest, Recording) {
  CustomFields f;
  EXPECT_TRUE(f.Fields().empty());
  f.RecordSum("sum", 3);
  f.RecordSum("sum", 4);
  f.RecordSum("neg", -2);
  f.RecordMax("max", 5);
  f.RecordMax("max", 3);
  f.RecordMax("max", 5);
  f.RecordMax("fresh", -7);
  f.RecordSum("both", 1);
  f.RecordMetadata("both", "meta");
  f.RecordMetadata("any", Value::List{"x"});
  EXPECT_EQ(f.Fields(), (Fields{{"sum", 7}, {"neg", -2}, {"max", 5}, {"fresh", -7}, {"both", "meta"},
                                {"any", Value::List{"x"}}}));
}

TEST(CustomFieldsTest, Context) {
  EXPECT_EQ(CustomFieldsFromContext(Context()), nullptr);
  const Context ctx = InitContextCustomFields(Context());
  CustomFields* f = CustomFieldsFromContext(ctx);
  ASSERT_NE(f, nullptr);
  // Derived contexts share the request's fields.
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(CustomFieldsFromContext(child), f);
  cancel();
}

TEST(CustomFieldsTest, ConcurrentRecordingLosesNothing) {
  CustomFields f;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 1000; ++i) {
        f.RecordSum("count", 1);
        f.RecordMax("max", t * 1000 + i);
      }
    });
  }
  threads.clear();
  const Fields fields = f.Fields();
  EXPECT_EQ(fields.at("count"), Value(8000));
  EXPECT_EQ(fields.at("max"), Value(7999));
}

}  // namespace
}  // namespace ostrel::log

/*
 * Tests a freshly built manager through its public methods: that Check returns what the client it
 * was given answers, and that the metric family already holds one zero counter for each update
 * type. A client with a fixed check result stands in for the internal API, and no hook is run.
 */
#include "internal/ostrel/hook/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::hook {
namespace {

// Answers Check with constant values and forwards the remaining calls to the stub client, so that
// a result with revision "abc" can have come only through this object.
class FixedClient final : public wendex::Client {
 public:
  Result<wendex::CheckInfo> Check(const Context&) const override {
    return wendex::CheckInfo{"1.0", "abc", "v4", true};
  }
  Result<std::pair<bool, std::string>> Allowed(const Context& ctx, const wendex::AllowedParams& params) const override {
    return wendex::stubClient().Allowed(ctx, params);
  }
  Result<std::optional<wendex::ObjectPoolMembersMap>> ObjectPoolMembers(const Context& ctx,
                                                                        const std::vector<std::string>& disk_paths,
                                                                        std::string_view storage,
                                                                        bool upstream_only) const override {
    return wendex::stubClient().ObjectPoolMembers(ctx, disk_paths, storage, upstream_only);
  }
  Result<std::pair<bool, std::vector<wendex::PostReceiveMessage>>> PostReceive(
      const Context& ctx, std::string_view wx_repository, std::string_view wx_id, std::string_view changes,
      std::string_view client_context, const std::vector<std::string>& push_options) const override {
    return wendex::stubClient().PostReceive(ctx, wx_repository, wx_id, changes, client_context, push_options);
  }
  Result<bool> PreReceive(const Context& ctx, std::string_view wx_repository) const override {
    return wendex::stubClient().PreReceive(ctx, wx_repository);
  }
};

TEST(ManagerTest, ChecksThroughItsClientAndExportsTheUpdateTypes) {
  // Null serves for the locator, command factory, transaction manager and control groups, because
  // Check and Collect touch just the client and the counter.
  auto m = NewManager(config::Cfg(), nullptr, log::Logger(), nullptr, nullptr, std::make_shared<FixedClient>(),
                      nullptr, NewPostReceiveRegistry(config::Cfg()));
  auto info = m->Check(Context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Revision, "abc");
  EXPECT_NE(m->GetPostReceiveRegistry(), nullptr);

  const auto families = m->Collect();
  // Fatal on failure, since the lines below index families[0].
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "ostrel_hook_post_receive_pack_ref_updates_total");
  std::vector<std::string> types;
  for (const auto& metric : families[0].metric) {
    types.push_back(metric.label.at(0).value);
    EXPECT_EQ(metric.counter.value, 0);
  }
  // Compared without regard to order: the test does not depend on how the family arranges its
  // counters.
  EXPECT_THAT(types, ::testing::UnorderedElementsAre("created", "updated", "deleted"));
}

}  // namespace
}  // namespace ostrel::hook

// The store of a router without repository records: fixed answers, handler
// precedence, forwarding to an inner store and the error of operations that
// have no answer.
#include "internal/kestrane/datastore/memory_repository_store.h"

#include <gtest/gtest.h>

#include "internal/kestrane/kestranetest/kestranetest.h"

namespace ostrel::kestrane::datastore {
namespace {

// The outcome of one call as text: "<value>" or "error: <text>".
template <typename T>
std::string Outcome(const Result<T>& r, std::function<std::string(const T&)> show) {
  // The error text is read only when there is no value, so a table row can expect a failure as
  // plainly as a value.
  return r ? show(*r) : "error: " + r.error().Message();
}
// An Error tests true when it holds a failure, so an empty one reads as "ok". This overload serves
// the calls that return no value.
std::string Outcome(const Error& err) { return err ? "error: " + err.Message() : "ok"; }
std::string Outcome(const Result<int64_t>& r) {
  // T is named because a lambda is not a std::function and would make deduction fail; once T is
  // given, the lambda converts. The calls in the table that pass a lambda name it for the same
  // reason.
  return Outcome<int64_t>(r, [](const int64_t& v) { return std::to_string(v); });
}
std::string Outcome(const Result<bool>& r) {
  return Outcome<bool>(r, [](const bool& v) { return v ? std::string("true") : "false"; });
}
std::string Outcome(const Result<ConsistentStorages>& r) {
  // The quotes keep an empty replica path visible: an empty answer reads "'' 0", while path
  // by-id-7 with one storage reads "'by-id-7' 1".
  return Outcome<ConsistentStorages>(
      r, [](const ConsistentStorages& v) { return "'" + v.ReplicaPath + "' " + std::to_string(v.Storages.Len()); });
}

// Uses three stores without an inner one: none has no handler, set has four and only_path_getter
// has one. The calls become text while the table is built and are compared afterwards.
TEST(MockRepositoryStoreTest, AnswersHandlersAndMissingRecords) {
  const Context ctx = Context::Background();
  const Error handler_err = NewError("handler failed");
  MockRepositoryStore none;
  MockRepositoryStore set;
  set.GetConsistentStoragesByRepositoryIDFunc = [](const Context&, int64_t id) -> Result<ConsistentStorages> {
    return ConsistentStorages{"by-id-" + std::to_string(id), datastructure::SetFromValues<std::string>({"s1"})};
  };
  // Answers false for a path other than yes.git, the opposite of what a store without this handler
  // says, so the row for no.git tells which of the two answered.
  set.RepositoryExistsFunc = [](const Context&, const std::string&, const std::string& path) -> Result<bool> {
    return path == "yes.git";
  };
  // Captures handler_err by reference, so that variable must outlive the calls made through set.
  set.IncrementGenerationFunc = [&](const Context&, int64_t, const std::string&, const std::vector<std::string>&) {
    return handler_err;
  };
  set.GetReplicaPathFunc = [](const Context&, int64_t id) -> Result<std::string> { return "@" + std::to_string(id); };
  MockRepositoryStore only_path_getter;
  // Sets the by-path getter alone. The last rows of the table show that its error stays out of the
  // by-ID getter, which still gives the empty answer.
  only_path_getter.GetConsistentStoragesFunc = [](const Context&, const std::string&, const std::string&) {
    return Result<ConsistentStorages>(std::unexpected(NewError("by path")));
  };

  // The leading "error: " is added by Outcome; the rest is the store's own message.
  const std::string missing = "error: repository store keeps no records in memory";
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // A braced list is evaluated from left to right, so the calls run in the order written. The
  // second ReserveRepositoryID therefore follows the first, and its 0 shows that reserving does
  // not count up.
  const std::vector<Case> cases = {
      {"GetGeneration", Outcome(none.GetGeneration(ctx, 1, "s1")), "-1"},
      {"IncrementGeneration", Outcome(none.IncrementGeneration(ctx, 99, "s1", {"s2"})), "ok"},
      {"GetReplicatedGeneration", Outcome(none.GetReplicatedGeneration(ctx, 1, "s1", "s2")), "-1"},
      {"SetGeneration", Outcome(none.SetGeneration(ctx, 1, "s1", "a.git", 3)), "ok"},
      {"CreateRepository", Outcome(none.CreateRepository(ctx, 1, "vs", "a", "r", "s1", {}, {}, true, true)), "ok"},
      {"SetAuthoritativeReplica", Outcome(none.SetAuthoritativeReplica(ctx, "vs", "a", "s1")), "ok"},
      {"DeleteRepository",
       Outcome<DeletedRepository>(none.DeleteRepository(ctx, "vs", "a"),
                                  [](const DeletedRepository& d) {
                                    return "'" + d.ReplicaPath + "' " + std::to_string(d.Storages.size());
                                  }),
       "'' 0"},
      {"DeleteReplica", Outcome(none.DeleteReplica(ctx, 1, "s1")), "ok"},
      {"DeleteInvalidRepository", Outcome(none.DeleteInvalidRepository(ctx, 1, "s1")), "ok"},
      {"GetConsistentStoragesByRepositoryID", Outcome(none.GetConsistentStoragesByRepositoryID(ctx, 1)), "'' 0"},
      {"GetConsistentStorages", Outcome(none.GetConsistentStorages(ctx, "vs", "a")), "'' 0"},
      {"GetPartiallyAvailableRepositories",
       Outcome<std::vector<RepositoryMetadata>>(none.GetPartiallyAvailableRepositories(ctx, "vs"),
                                                [](const auto& v) { return std::to_string(v.size()); }),
       "0"},
      {"RepositoryExists", Outcome(none.RepositoryExists(ctx, "vs", "any.git")), "true"},
      {"ReserveRepositoryID", Outcome(none.ReserveRepositoryID(ctx, "vs", "a")), "0"},
      {"ReserveRepositoryID again", Outcome(none.ReserveRepositoryID(ctx, "vs", "a")), "0"},
      {"GetRepositoryID", Outcome(none.GetRepositoryID(ctx, "vs", "a")), "0"},
      {"HasRepositoryAssignments", Outcome(none.HasRepositoryAssignments(ctx, "r")), "false"},
      {"GetReplicaPath", Outcome<std::string>(none.GetReplicaPath(ctx, 1), [](auto& v) { return v; }), missing},
      {"GetRepositoryMetadata",
       Outcome<RepositoryMetadata>(none.GetRepositoryMetadata(ctx, 1), [](auto&) { return std::string("record"); }),
       missing},
      {"GetRepositoryMetadataByPath",
       Outcome<RepositoryMetadata>(none.GetRepositoryMetadataByPath(ctx, "vs", "a"),
                                   [](auto&) { return std::string("record"); }),
       missing},
      {"DeleteAllRepositories", Outcome(none.DeleteAllRepositories(ctx, "vs")), missing},
      {"ListRepositoryPaths",
       Outcome<std::vector<std::string>>(none.ListRepositoryPaths(ctx, "vs"), [](auto&) { return std::string(); }),
       missing},
      {"MarkUnverified", Outcome(none.MarkUnverified(ctx, 1)), missing},
      {"MarkVirtualStorageUnverified", Outcome(none.MarkVirtualStorageUnverified(ctx, "vs")), missing},
      {"MarkStorageUnverified", Outcome(none.MarkStorageUnverified(ctx, "vs", "s1")), missing},

      {"handler: by ID", Outcome(set.GetConsistentStoragesByRepositoryID(ctx, 7)), "'by-id-7' 1"},
      {"handler: exists", Outcome(set.RepositoryExists(ctx, "vs", "no.git")), "false"},
      {"handler: error unchanged", Outcome(set.IncrementGeneration(ctx, 1, "s1", {})), "error: handler failed"},
      {"handler: replica path", Outcome<std::string>(set.GetReplicaPath(ctx, 5), [](auto& v) { return v; }), "@5"},
      {"no handler beside others", Outcome(set.GetConsistentStorages(ctx, "vs", "a")), "'' 0"},
      {"by-path handler leaves by ID", Outcome(only_path_getter.GetConsistentStoragesByRepositoryID(ctx, 1)),
       "'' 0"},
      {"by-path handler", Outcome(only_path_getter.GetConsistentStorages(ctx, "vs", "a")), "error: by path"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Compares the Error values themselves, where the table compared their text.
  EXPECT_EQ(set.IncrementGeneration(ctx, 1, "s1", {}), handler_err);
}

TEST(MockRepositoryStoreTest, ForwardsToTheInnerStore) {
  kestranetest::Database database;
  auto db = database.Open();
  const Context ctx = Context::Background();
  MockRepositoryStore store;
  store.Inner = NewPostgresRepositoryStore(db, {{"vs", {"s1"}}});
  // Goes to the inner store directly: CreateRepository on the outer store answers ok even without
  // an inner store, so its ok would not prove that a record exists.
  ASSERT_FALSE(store.Inner->CreateRepository(ctx, 1, "vs", "a.git", "r", "s1", {}, {}, true, true));
  // Gives the new replica a verification time, so that the first of the marking calls below has
  // one row to change.
  ASSERT_TRUE(db->ExecContext(ctx, "UPDATE storage_repositories SET verified_at = NOW()").has_value());

  EXPECT_EQ(store.ListRepositoryPaths(ctx, "vs").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"a.git"});
  // The order decides the numbers: the first call marks the one replica and reports 1, after which
  // the two wider calls find nothing left and report 0. The fallback -1 keeps a failed call apart
  // from a count of 0.
  EXPECT_EQ(store.MarkStorageUnverified(ctx, "vs", "s1").value_or(-1), 1);
  EXPECT_EQ(store.MarkVirtualStorageUnverified(ctx, "vs").value_or(-1), 0);
  EXPECT_EQ(store.MarkUnverified(ctx, 1).value_or(-1), 0);
  EXPECT_FALSE(store.DeleteAllRepositories(ctx, "vs"));
  // The fallback holds an entry, so a failed call cannot pass for the empty list expected here.
  EXPECT_EQ(store.ListRepositoryPaths(ctx, "vs").value_or(std::vector<std::string>{"x"}), std::vector<std::string>{});
  // Operations with an answer of their own never reach the inner store.
  EXPECT_EQ(store.RepositoryExists(ctx, "vs", "missing.git").value_or(false), true);
  db->Close();
}

}  // namespace
}  // namespace ostrel::kestrane::datastore

/*
 * Checks the derived paths against fixed values, the hint through setting, reading and removing,
 * and the text and binary forms of a partition ID. The hint test chains its contexts, each made
 * from the one before, so it also shows what every step keeps.
 */
#include "internal/ostrel/storage/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/grpc/metadata/metadata.h"

namespace ostrel::storages {
namespace {

using ::testing::ElementsAre;

TEST(ReplicaPathTest, Table) {
  // Paths must stay the same for a given ID, as they locate data on disk. The negative ID shows
  // that the minus sign is part of the hashed text and of the last path element.
  const std::tuple<int64_t, std::string, std::string> cases[] = {
      {1, "@cluster/repositories/6b/86/1", "@cluster/pools/6b/86/1"},
      {10, "@cluster/repositories/4a/44/10", "@cluster/pools/4a/44/10"},
      {123, "@cluster/repositories/a6/65/123", "@cluster/pools/a6/65/123"},
      {3, "@cluster/repositories/4e/07/3", "@cluster/pools/4e/07/3"},    // digest bytes keep their zero
      {39, "@cluster/repositories/0b/91/39", "@cluster/pools/0b/91/39"},
      {-5, "@cluster/repositories/37/aa/-5", "@cluster/pools/37/aa/-5"},
  };
  for (const auto& [id, repo, pool] : cases) {
    EXPECT_EQ(DeriveReplicaPath(id), repo);
    EXPECT_EQ(DerivePoolPath(id), pool);
  }
}

TEST(PartitioningHintTest, SetReadAndRemove) {
  EXPECT_EQ(*ExtractPartitioningHint(Context()), "");
  // The same key given twice holds two values, which reading must refuse instead of picking one.
  const Context twice = metadata::NewIncomingContext(
      Context(), metadata::MD::Pairs({kPartitioningHintKey, "a", kPartitioningHintKey, "b", "x-other", "1"}));
  EXPECT_EQ(ExtractPartitioningHint(twice).error().Message(), "multiple partitioning hints");
  // Setting replaces both earlier values, so the hint is readable again.
  const Context set = ContextWithPartitioningHint(twice, "@hashed/ab/cd.git");
  EXPECT_EQ(*ExtractPartitioningHint(set), "@hashed/ab/cd.git");
  const Context removed = ContextWithoutPartitioningHint(set);
  EXPECT_EQ(*ExtractPartitioningHint(removed), "");
  EXPECT_THAT(metadata::FromIncomingContext(removed)->Get("x-other"), ElementsAre("1"));
  // Removing from a context without metadata still attaches an empty set, so the pointer can be
  // followed here.
  EXPECT_TRUE(metadata::FromIncomingContext(ContextWithoutPartitioningHint(Context()))->empty());
}

TEST(PartitionIDTest, Forms) {
  // Eight different bytes make a swapped or lost one visible.
  const PartitionID id{0x0102030405060708};
  EXPECT_EQ(id.String(), "72623859790382856");
  EXPECT_EQ(id.MarshalBinary(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(PartitionID::UnmarshalBinary(id.MarshalBinary())->value, id.value);
  // Only exactly eight bytes are an ID: a longer value is no ID with a tail.
  for (const std::string bad : {std::string("short"), std::string(9, '\x01'), std::string()}) {
    Result<PartitionID> got = PartitionID::UnmarshalBinary(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid partition ID length " + std::to_string(bad.size()));
  }
}

}  // namespace
}  // namespace ostrel::storages

/*
 * Carries the partitioning hint in a call's incoming metadata, derives the disk paths of
 * repositories and pools from their numeric IDs, and converts partition IDs to and from bytes. The
 * hint functions leave the given context as it is and return a new one built on a changed copy of
 * its metadata.
 */
#include "internal/ostrel/storage/metadata.h"

#include <openssl/sha.h>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::storages {

namespace {

// Works on a copy, since the metadata found in a context is const; a context without any gives an
// empty set to start from.
metadata::MD CopyIncoming(const Context& ctx) {
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  return md ? *md : metadata::MD();
}

// The two digest bytes spread the entries over 256 * 256 directories. For ID 1 the SHA-256 of "1"
// starts with 6b 86, which gives prefix/6b/86/1.
std::string DeriveDiskPath(std::string_view prefix, int64_t id) {
  const std::string text = std::to_string(id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return filepath::Join(prefix, Sprintf("%02x/%02x/%d", digest[0], digest[1], id));
}

}  // namespace

Context ContextWithPartitioningHint(const Context& ctx, const std::string& relative_path) {
  metadata::MD md = CopyIncoming(ctx);
  md.Set(kPartitioningHintKey, {relative_path});
  return metadata::NewIncomingContext(ctx, std::move(md));
}

Result<std::string> ExtractPartitioningHint(const Context& ctx) {
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  if (md == nullptr) return std::string();
  const auto& values = md->Get(kPartitioningHintKey);
  if (values.empty()) return std::string();
  if (values.size() > 1) return std::unexpected(NewError("multiple partitioning hints"));
  return values.front();
}

Context ContextWithoutPartitioningHint(const Context& ctx) {
  metadata::MD md = CopyIncoming(ctx);
  md.Delete(kPartitioningHintKey);
  return metadata::NewIncomingContext(ctx, std::move(md));
}

std::string DeriveReplicaPath(int64_t repository_id) {
  return DeriveDiskPath(filepath::Join(KestraneRootPathPrefix, "repositories"), repository_id);
}

std::string DerivePoolPath(int64_t repository_id) {
  return DeriveDiskPath(filepath::Join(KestraneRootPathPrefix, "pools"), repository_id);
}

std::string PartitionID::MarshalBinary() const {
  std::string out(8, '\0');
  // The highest byte goes first, so byte-wise order equals numeric order. For 258 the last two
  // steps shift by 8 and 0 and store 01 and 02.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (56 - 8 * i)) & 0xFF);
  return out;
}

Result<PartitionID> PartitionID::UnmarshalBinary(std::string_view data) {
  if (data.size() != 8) return std::unexpected(Errorf("invalid partition ID length %d", static_cast<int64_t>(data.size())));
  uint64_t v = 0;
  // Without the unsigned cast, a byte of 0x80 or above could be sign-extended and overwrite the
  // bits gathered so far.
  for (char c : data) v = (v << 8) | static_cast<unsigned char>(c);
  return PartitionID{v};
}

}  // namespace ostrel::storages

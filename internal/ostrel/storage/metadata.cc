#include "internal/ostrel/storage/metadata.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/value.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::storages {

namespace {

metadata::MD CopyIncoming(const Context& ctx) {
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  return md ? *md : metadata::MD();
}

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

Result<Context> InjectOstrelServers(const Context& ctx, const std::string& storage, const std::string& address,
                                    const std::string& token) {
  const Value servers(Value::Record{{storage, Value::Record{{"address", address}, {"token", token}}}});
  return metadata::AppendToOutgoingContext(ctx, {kOstrelServersKey, base64::Encode(json::Marshal(servers))});
}

Result<std::map<std::string, ServerInfo>> ExtractOstrelServers(const Context& ctx) {
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  if (md == nullptr) return std::unexpected(ErrEmptyMetadata);
  const auto& values = md->Get(kOstrelServersKey);
  if (values.empty()) return std::unexpected(NewError("empty ostrel-servers metadata"));
  auto decoded = base64::Decode(values.front());
  if (!decoded) return std::unexpected(Errorf("failed decoding base64: %w", decoded.error()));
  const auto doc = nlohmann::json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(Errorf("failed unmarshalling json: %w", NewError("invalid JSON object")));
  }
  std::map<std::string, ServerInfo> out;
  for (const auto& [name, server] : doc.items()) {
    if (!server.is_object()) return std::unexpected(Errorf("failed unmarshalling json: %w", NewError("invalid server")));
    ServerInfo info;
    if (auto a = server.find("address"); a != server.end() && a->is_string()) info.Address = *a;
    if (auto t = server.find("token"); t != server.end() && t->is_string()) info.Token = *t;
    out[name] = std::move(info);
  }
  return out;
}

Result<ServerInfo> ExtractOstrelServer(const Context& ctx, const std::string& storage) {
  auto servers = ExtractOstrelServers(ctx);
  if (!servers) return std::unexpected(servers.error());
  auto it = servers->find(storage);
  if (it == servers->end()) return std::unexpected(NewError("storage name not found"));
  return it->second;
}

std::string DeriveReplicaPath(int64_t repository_id) {
  return DeriveDiskPath(filepath::Join(KestraneRootPathPrefix, "repositories"), repository_id);
}

std::string DerivePoolPath(int64_t repository_id) {
  return DeriveDiskPath(filepath::Join(KestraneRootPathPrefix, "pools"), repository_id);
}

std::string PartitionID::MarshalBinary() const {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (56 - 8 * i)) & 0xFF);
  return out;
}

Result<PartitionID> PartitionID::UnmarshalBinary(std::string_view data) {
  if (data.size() != 8) return std::unexpected(Errorf("invalid partition ID length %d", static_cast<int64_t>(data.size())));
  uint64_t v = 0;
  for (char c : data) v = (v << 8) | static_cast<unsigned char>(c);
  return PartitionID{v};
}

}  // namespace ostrel::storages

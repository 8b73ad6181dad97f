/*
 * Keeps RPC metadata as a map from lower-cased keys to lists of values, and stores such maps in
 * contexts under two separate keys, one for incoming and one for outgoing. Methods that take a key
 * lower it first, which lets Join merge maps without lowering again. The context functions change
 * a copy and wrap it in a new context, and they treat a null pointer as no metadata.
 */
#include "internal/grpc/metadata/metadata.h"

#include <algorithm>
#include <cctype>

namespace ostrel::metadata {

namespace {

const ContextKey<MD> kIncomingKey{"metadata.incoming"};
const ContextKey<MD> kOutgoingKey{"metadata.outgoing"};

std::string Lower(std::string_view key) {
  std::string out(key);
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

MD MD::Pairs(std::initializer_list<std::string_view> kv) {
  MD md;
  // A last key without a value is dropped: {"a", "1", "b"} gives only a.
  for (auto it = kv.begin(); it != kv.end() && std::next(it) != kv.end(); it += 2) {
    md.Append(*it, std::string(*std::next(it)));
  }
  return md;
}

const std::vector<std::string>& MD::Get(std::string_view key) const {
  // Shared by all misses, so the returned reference stays valid.
  static const std::vector<std::string> kEmpty;
  auto it = map_.find(Lower(key));
  return it == map_.end() ? kEmpty : it->second;
}

std::string MD::GetFirst(std::string_view key) const {
  const auto& values = Get(key);
  return values.empty() ? std::string() : values.front();
}

void MD::Set(std::string_view key, std::vector<std::string> values) { map_[Lower(key)] = std::move(values); }

void MD::Append(std::string_view key, std::string value) { map_[Lower(key)].push_back(std::move(value)); }

void MD::Delete(std::string_view key) { map_.erase(Lower(key)); }

MD MD::Join(std::initializer_list<const MD*> mds) {
  MD out;
  for (const MD* md : mds) {
    if (md == nullptr) continue;
    for (const auto& [k, values] : md->map_) {
      auto& dst = out.map_[k];
      dst.insert(dst.end(), values.begin(), values.end());
    }
  }
  return out;
}

const MD* FromIncomingContext(const Context& ctx) { return ctx.Value(kIncomingKey); }

Context NewIncomingContext(const Context& ctx, MD md) { return WithValue(ctx, kIncomingKey, std::move(md)); }

const MD* FromOutgoingContext(const Context& ctx) { return ctx.Value(kOutgoingKey); }

Context NewOutgoingContext(const Context& ctx, MD md) { return WithValue(ctx, kOutgoingKey, std::move(md)); }

Context AppendToOutgoingContext(const Context& ctx, std::initializer_list<std::string_view> kv) {
  MD md;
  if (const MD* existing = FromOutgoingContext(ctx)) md = *existing;
  MD added = MD::Pairs(kv);
  // Existing values come first: k=1 with k=2 appended gives 1, 2.
  return NewOutgoingContext(ctx, MD::Join({&md, &added}));
}

Context OutgoingToIncoming(const Context& ctx) {
  const MD* out = FromOutgoingContext(ctx);
  if (out == nullptr) return ctx;
  return NewIncomingContext(ctx, *out);
}

Context IncomingToOutgoing(const Context& ctx) {
  const MD* in = FromIncomingContext(ctx);
  if (in == nullptr) return ctx;
  MD out = *in;
  out.Delete("authorization");
  return NewOutgoingContext(ctx, std::move(out));
}

std::string GetValue(const Context& ctx, std::string_view key) {
  const MD* in = FromIncomingContext(ctx);
  // GetFirst would lower "K" and find "k", so the exact match is enforced here.
  if (in == nullptr || Lower(key) != key) return std::string();
  return in->GetFirst(key);
}

}  // namespace ostrel::metadata

/*
 * Moves a transaction record between its struct, its JSON and the base64 value in a call's
 * metadata. InjectTransaction writes the value into the incoming metadata of a new context.
 * TransactionFromContext reads it back through Deserialize and FromJSON, then takes the
 * backchannel ID from the connection instead of the record. Malformed input comes back as an error
 * at each stage, kept apart from the case of no transaction.
 */
#include "internal/transaction/txinfo/txinfo.h"

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/value.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::txinfo {

std::string ToJSON(const Transaction& tx) {
  Value::Record record;
  if (tx.BackchannelID != 0) record.emplace_back("backchannel_id", tx.BackchannelID);
  record.emplace_back("id", tx.ID);
  record.emplace_back("node", tx.Node);
  record.emplace_back("primary", tx.Primary);
  return json::Marshal(Value(std::move(record)));
}

Result<Transaction> FromJSON(std::string_view text) {
  // With exceptions off, bad syntax gives a discarded value, which the next line turns into an
  // error.
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(NewError("invalid transaction JSON"));
  Transaction tx;
  // Reads one key, with the field's type choosing the check. A missing or null key leaves the
  // field's default; a wrong type is an error, caught before get could throw.
  auto read = [&](const char* key, auto& field) -> Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Error();
    using T = std::remove_reference_t<decltype(field)>;
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return Errorf("json: cannot unmarshal into field %s of type bool", key);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return Errorf("json: cannot unmarshal into field %s of type string", key);
    } else {
      // Takes whole numbers from 0 to the uint64 maximum: 7 passes, while -7, 7.5 and "7" fail.
      if (!it->is_number_unsigned()) return Errorf("json: cannot unmarshal into field %s of type uint64", key);
    }
    field = it->template get<T>();
    return Error();
  };
  if (Error err = read("backchannel_id", tx.BackchannelID)) return std::unexpected(err);
  if (Error err = read("id", tx.ID)) return std::unexpected(err);
  if (Error err = read("node", tx.Node)) return std::unexpected(err);
  if (Error err = read("primary", tx.Primary)) return std::unexpected(err);
  return tx;
}

std::string Serialize(const Transaction& tx) { return base64::Encode(ToJSON(tx)); }

Result<Transaction> Deserialize(std::string_view value) {
  auto json = base64::Decode(value);
  if (!json) return std::unexpected(json.error());
  return FromJSON(*json);
}

Result<Transaction> TransactionFromContext(const Context& ctx) {
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  if (md == nullptr) return std::unexpected(ErrTransactionNotFound);
  // Only a missing key means no transaction; an empty value is a value that
  // does not decode.
  const std::vector<std::string>& values = md->Get(kTransactionKey);
  if (values.empty()) return std::unexpected(ErrTransactionNotFound);
  // Only the first value counts if the key occurs more than once.
  auto tx = Deserialize(values.front());
  if (!tx) return std::unexpected(Errorf("from serialized: %w", tx.error()));
  auto peer = backchannel::GetPeerID(ctx);
  if (peer) {
    // Replaces whatever ID the record carried, because only the receiving side knows the session
    // the call came in on.
    tx->BackchannelID = *peer;
  } else if (Is(peer.error(), backchannel::ErrNonMultiplexedConnection)) {
    // A plain connection has no session, so an ID sent in the record must not survive here.
    tx->BackchannelID = 0;
  } else {
    return std::unexpected(Errorf("get peer id: %w", peer.error()));
  }
  return tx;
}

Result<Context> InjectTransaction(const Context& ctx, uint64_t id, const std::string& node, bool primary) {
  metadata::MD md;
  // Works on a copy, so the metadata in ctx stays as it was and other keys are carried over.
  if (const metadata::MD* in = metadata::FromIncomingContext(ctx)) md = *in;
  // Set drops earlier values of the key. The backchannel ID is 0, so ToJSON leaves it out and the
  // reader fills it in.
  md.Set(kTransactionKey, {Serialize(Transaction{0, id, node, primary})});
  return metadata::NewIncomingContext(ctx, std::move(md));
}

}  // namespace ostrel::txinfo

// The router transaction a call takes part in, as the router puts it into a
// call's metadata ("ostrel-reference-transaction": standard base64 of the
// record's JSON) and the server reads it back.
#ifndef OSTREL_INTERNAL_TRANSACTION_TXINFO_TXINFO_H_
#define OSTREL_INTERNAL_TRANSACTION_TXINFO_TXINFO_H_

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::txinfo {

inline constexpr char kTransactionKey[] = "ostrel-reference-transaction";

inline const Error ErrTransactionNotFound = NewError("transaction not found");

struct Transaction {
  uint64_t BackchannelID = 0;  // filled in by the reader from the call's connection
  uint64_t ID = 0;
  std::string Node;
  bool Primary = false;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// {"backchannel_id":..,"id":..,"node":..,"primary":..}, the first key left
// out when it is 0.
std::string ToJSON(const Transaction& tx);
Result<Transaction> FromJSON(std::string_view json);

// The metadata form: base64 of the JSON.
std::string Serialize(const Transaction& tx);
Result<Transaction> Deserialize(std::string_view value);

// The transaction of the call ctx belongs to, with the ID of the backchannel
// session the call arrived on (0 for a plain connection);
// ErrTransactionNotFound when the call takes part in none.
Result<Transaction> TransactionFromContext(const Context& ctx);

// A context whose incoming metadata carries the transaction, replacing any
// earlier one (the router turns incoming into outgoing metadata when it
// forwards the call).
Result<Context> InjectTransaction(const Context& ctx, uint64_t id, const std::string& node, bool primary);

}  // namespace ostrel::txinfo

#endif  // OSTREL_INTERNAL_TRANSACTION_TXINFO_TXINFO_H_

// The router's transaction in call metadata: decoding never crashes, and
// every transaction the router can write reads back unchanged.
#include "fuzz/fuzz.h"
#include "internal/base/utf8.h"
#include "internal/transaction/txinfo/txinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  if (in.Bool()) {
    (void)ostrel::txinfo::Deserialize(in.Rest());
    return 0;
  }
  ostrel::txinfo::Transaction tx;
  tx.BackchannelID = in.Bool() ? in.Integer(8) : 0;
  tx.ID = in.Integer(8);
  tx.Primary = in.Bool();
  tx.Node = std::string(in.Rest());
  if (!ostrel::utf8::Valid(tx.Node)) return 0;
  auto back = ostrel::txinfo::Deserialize(ostrel::txinfo::Serialize(tx));
  FUZZ_CHECK(back.has_value() && *back == tx, tx.Node);
  return 0;
}

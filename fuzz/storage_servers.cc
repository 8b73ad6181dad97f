// The "ostrel-servers" metadata value from a caller: decoding never crashes,
// what it lets through only names addresses the dialler accepts, its errors
// never carry a token, and what the router's writer produces reads back.
#include "fuzz/fuzz.h"
#include <algorithm>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/value.h"
#include "internal/base/utf8.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/storage/servers.h"

namespace {

using ostrel::Context;
using ostrel::fuzz::Input;
namespace metadata = ostrel::metadata;
namespace storages = ostrel::storages;

// Hands value over as incoming call metadata in a context marked with a verified token, the same
// marking the round trip in case 2 uses, so the decoder sees it as it would in a call.
ostrel::Result<storages::OstrelServers> Extract(const std::string& value) {
  const Context ctx = storages::ContextWithVerifiedToken(
      metadata::NewIncomingContext(Context(), metadata::MD::Pairs({storages::kOstrelServersKey, value})));
  return storages::ExtractOstrelServers(ctx);
}

// Holds decoded servers to the predicate that case 2 uses to choose its expected outcome; an empty
// set passes.
void CheckAddresses(const storages::OstrelServers& servers, std::string_view detail) {
  for (const auto& [storage, info] : servers) FUZZ_CHECK(storages::IsDiallableAddress(info.Address), detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.Byte() % 3) {
    case 0: {  // the metadata value as a caller sends it
      const std::string value(in.Rest());
      // Refusing the value is a valid outcome; only accepted servers have something to check.
      if (auto servers = Extract(value)) CheckAddresses(*servers, value);
      break;
    }
    case 1: {  // servers as JSON, cut anywhere: no error carries a token
      ostrel::Value::Record servers;
      std::vector<std::string> names, tokens;
      for (int n = in.Byte() % 4; n > 0; --n) {
        names.emplace_back(in.Piece());
        const std::string address(in.Piece());
        // The fixed prefix keeps a token from being empty: an empty string is found in every
        // message, so the leak check below would fail on any error.
        tokens.push_back("token-" + std::string(in.Piece()));
        servers.emplace_back(names.back(), ostrel::Value::Record{{"address", address}, {"token", tokens.back()}});
      }
      std::string json = ostrel::json::Marshal(ostrel::Value(std::move(servers)));
      // The minimum lets resize only shorten, never pad with NULs: of 80 bytes, a drawn 30 keeps
      // 30 and a drawn 500 keeps all 80. Cutting before the base64 step leaves the encoding whole,
      // so the damage reaches the JSON inside.
      json.resize(std::min<size_t>(json.size(), in.Integer(2)));
      auto got = Extract(ostrel::base64::Encode(json));
      if (got) {
        CheckAddresses(*got, json);
        break;
      }
      const std::string msg = got.error().Message();
      for (const std::string& token : tokens) {
        // An error may quote a server's name, and the fuzzer can put a token's text into one, so a
        // token found in any quoted name is exempt.
        bool in_name = false;
        for (const std::string& name : names) in_name |= ostrel::Sprintf("%q", name).find(token) != std::string::npos;
        FUZZ_CHECK(in_name || msg.find(token) == std::string::npos, msg);
      }
      break;
    }
    case 2: {  // what the router's writer produces reads back unchanged
      // The declarators are initialized in order, so the token takes what the first two pieces
      // leave.
      const std::string storage(in.Piece()), address(in.Piece()), token("tok3n:" + std::string(in.Rest()));
      if (!ostrel::utf8::Valid(storage) || !ostrel::utf8::Valid(address) || !ostrel::utf8::Valid(token)) break;
      const Context out = storages::InjectOstrelServers(Context(), storage, address, token);
      const Context call = storages::ContextWithVerifiedToken(metadata::OutgoingToIncoming(out));
      auto info = storages::ExtractOstrelServer(call, storage);
      if (!storages::IsDiallableAddress(address)) {
        FUZZ_CHECK(!info, address);
        // Searching for the fixed marker alone also catches a token that leaks only in part.
        FUZZ_CHECK(ostrel::Sprintf("%q", storage).find("tok3n:") != std::string::npos ||
                       info.error().Message().find("tok3n:") == std::string::npos,
                   info.error().Message());
        break;
      }
      FUZZ_CHECK(info.has_value(), info.error().Message());
      FUZZ_CHECK(info->Address == address && info->Token == token, storage);
      break;
    }
  }
  return 0;
}

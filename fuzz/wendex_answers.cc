// The platform's answers to the push hooks' calls and to the pool-member
// query: any body is decoded without fault, and what one decoder reads,
// written back as JSON in the same shape, reads the same again.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/base/value.h"
#include "internal/wendex/wendex.h"

namespace w = ostrel::wendex;
using ostrel::Value;

// One input is offered to four decoders in turn. A body that a decoder refuses skips that
// decoder's block, so a single input can exercise none, one or several of the round trips.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto allowed = w::DecodeAllowedResponse(body)) {
    const std::string again = ostrel::json::Marshal(Value::Record{{"status", allowed->Status}, {"message", allowed->Message}});
    auto reread = w::DecodeAllowedResponse(again);
    FUZZ_CHECK(reread && reread->Status == allowed->Status && reread->Message == allowed->Message, again);
  }

  if (auto increased = w::DecodePreReceiveResponse(body)) {
    const std::string again = ostrel::json::Marshal(Value::Record{{"reference_counter_increased", *increased}});
    auto reread = w::DecodePreReceiveResponse(again);
    FUZZ_CHECK(reread && *reread == *increased, again);
  }

  // Messages are rebuilt one by one in their order, because the comparison below pairs them by
  // index.
  if (auto post = w::DecodePostReceiveResponse(body)) {
    Value::List messages;
    for (const auto& m : post->Messages) messages.emplace_back(Value::Record{{"message", m.Message}, {"type", m.Type}});
    const std::string again = ostrel::json::Marshal(
        Value::Record{{"reference_counter_decreased", post->ReferenceCounterDecreased}, {"messages", messages}});
    auto reread = w::DecodePostReceiveResponse(again);
    FUZZ_CHECK(reread && reread->ReferenceCounterDecreased == post->ReferenceCounterDecreased, again);
    // The lengths are compared before the loop, which uses one index for both lists.
    FUZZ_CHECK(reread->Messages.size() == post->Messages.size(), again);
    for (size_t i = 0; i < post->Messages.size(); ++i) {
      FUZZ_CHECK(reread->Messages[i].Message == post->Messages[i].Message, again);
      FUZZ_CHECK(reread->Messages[i].Type == post->Messages[i].Type, again);
    }
  }

  if (auto members = w::DecodeObjectPoolMembers(body)) {
    // There are three outcomes here: the body is refused, it decodes without a map, or it decodes
    // to a map. Without a map, written stays a default Value, so that "no map" and "an empty map"
    // are written differently and must be read back as different.
    Value written;
    if (members->has_value()) {
      Value::Record pools;
      for (const auto& [path, list] : **members) {
        Value::List out;
        for (const auto& m : list) {
          out.emplace_back(
              Value::Record{{"relative_path", m.RelativePath}, {"public", m.Public}, {"is_upstream", m.IsUpstream}});
        }
        pools.emplace_back(path, std::move(out));
      }
      written = Value(std::move(pools));
    }
    const std::string again = ostrel::json::Marshal(written);
    auto reread = w::DecodeObjectPoolMembers(again);
    // Presence is compared first, since the map inside reread may be dereferenced only when it is
    // there.
    FUZZ_CHECK(reread && reread->has_value() == members->has_value(), again);
    if (members->has_value()) {
      FUZZ_CHECK((*reread)->size() == (*members)->size(), again);
      for (const auto& [path, list] : **members) {
        // The pool counts are already known to be equal, so finding each path in the other map is
        // enough to show that both hold the same pools.
        const auto& other = (*reread)->at(path);
        FUZZ_CHECK(other.size() == list.size(), again);
        for (size_t i = 0; i < list.size(); ++i) {
          FUZZ_CHECK(other[i].RelativePath == list[i].RelativePath && other[i].Public == list[i].Public &&
                         other[i].IsUpstream == list[i].IsUpstream,
                     again);
        }
      }
    }
  }
  return 0;
}

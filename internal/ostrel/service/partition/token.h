// The page tokens of ListPartitions: the partition a page begins with, as
// the compact JSON object {"partition_id":"<decimal ID>"} in standard
// base64 with padding. Tokens come back from clients, so decoding takes any
// bytes.
//
// Thread safety: pure functions.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_PARTITION_TOKEN_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_PARTITION_TOKEN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "shared.pb.h"

namespace ostrel::service::partition {

// 0 for an empty text, else the text as a decimal unsigned 64-bit number:
// digits only, no sign; failures `strconv.ParseUint: parsing "<text>":
// invalid syntax` (or "value out of range").
Result<uint64_t> parsePartitionID(std::string_view text);

// The start partition of a page: 0 for an empty token. Errors: the base64
// decoder's, "decode page token: %w" for text that is not a JSON object
// (null counts as an empty one) whose "partition_id", when present, is a
// string or null, and the parse error of that string.
Result<uint64_t> decodePageToken(const PaginationParameter& params);

std::string encodePageToken(uint64_t id);

}  // namespace ostrel::service::partition

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_PARTITION_TOKEN_H_

// Byte counts as the debug tool prints them.
#ifndef OSTREL_CMD_OSTREL_DEBUG_HUMAN_BYTES_H_
#define OSTREL_CMD_OSTREL_DEBUG_HUMAN_BYTES_H_

#include <cstdint>
#include <string>

namespace ostrel::debugtool {

// "1.50 MB" above a thousand bytes (decimal units up to TB, divided in
// single precision), "%d bytes" otherwise: 1000 bytes, 1.00 KB for 1001.
std::string humanBytes(int64_t n);

}  // namespace ostrel::debugtool

#endif  // OSTREL_CMD_OSTREL_DEBUG_HUMAN_BYTES_H_

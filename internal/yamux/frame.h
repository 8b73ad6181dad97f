// The yamux frame header: 12 bytes, integers big-endian.
//
//   version (1) | type (1) | flags (2) | stream ID (4) | length (4)
//
// Data frames carry `length` payload bytes after the header; for the other
// types `length` is a value (window increment, ping token, Go Away reason).
//
// Thread safety: plain values and pure functions.
#ifndef OSTREL_INTERNAL_YAMUX_FRAME_H_
#define OSTREL_INTERNAL_YAMUX_FRAME_H_

#include <cstddef>
#include <cstdint>

namespace ostrel::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kProtocolVersion = 0;

// Every stream starts with this receive window in both directions; peers
// never negotiate it.
inline constexpr uint32_t kInitialStreamWindow = 262144;

enum class FrameType : uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

inline constexpr uint16_t kFlagSYN = 0x1;
inline constexpr uint16_t kFlagACK = 0x2;
inline constexpr uint16_t kFlagFIN = 0x4;
inline constexpr uint16_t kFlagRST = 0x8;

// The `length` of a Go Away frame.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

// A decoded header. `type` stays a raw byte so that a reader can see, and
// refuse, types it does not know.
struct FrameHeader {
  uint8_t version = kProtocolVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

// A header for a frame of a known type.
inline FrameHeader MakeHeader(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  return FrameHeader{kProtocolVersion, static_cast<uint8_t>(type), flags, stream_id, length};
}

// Writes h into out[0..12).
void EncodeHeader(const FrameHeader& h, char* out);
// Reads a header from in[0..12).
FrameHeader DecodeHeader(const char* in);

}  // namespace ostrel::yamux

#endif  // OSTREL_INTERNAL_YAMUX_FRAME_H_

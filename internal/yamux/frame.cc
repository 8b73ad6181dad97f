/*
 * Turns a frame header into its 12 wire bytes and back, with matching offsets on both sides and
 * byte-by-byte shifts that work whatever the host's byte order.
 */
#include "internal/yamux/frame.h"

namespace ostrel::yamux {
namespace {

void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

void Put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint16_t Get16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] << 8 | u[1]);
}

uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // Each byte is widened first: as a plain int, 0x80 << 24 would not fit in 31 bits.
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}

}  // namespace

void EncodeHeader(const FrameHeader& h, char* out) {
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  Put16(out + 2, h.flags);
  Put32(out + 4, h.stream_id);
  Put32(out + 8, h.length);
}

// Accepts any bytes; judging the version and type is left to the caller.
FrameHeader DecodeHeader(const char* in) {
  FrameHeader h;
  h.version = static_cast<uint8_t>(in[0]);
  h.type = static_cast<uint8_t>(in[1]);
  h.flags = Get16(in + 2);
  h.stream_id = Get32(in + 4);
  h.length = Get32(in + 8);
  return h;
}

}  // namespace ostrel::yamux

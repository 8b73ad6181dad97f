/*
 * Encodes DNS queries and decodes responses held in memory, without doing any network work itself.
 * BuildQuery writes the header and one question label by label. ParseResponse walks a message
 * once, front to back, with a Reader that checks the remaining length before it moves. Names are
 * the exception to that straight walk: compression pointers may lead elsewhere in the message, so
 * Name follows them with a position of its own. CanonicalName gives callers the same spelling for
 * comparing names.
 */
#include "internal/grpc/dnsresolver/dnsmessage.h"

#include <arpa/inet.h>

#include <cctype>

#include "internal/base/format.h"

namespace ostrel::dnsresolver::dnsmessage {

namespace {

// Six 16-bit fields: id, flags and four counts.
constexpr size_t kHeaderLen = 12;
// Counts the length byte of each label and the closing zero byte, not just the text.
constexpr size_t kMaxNameLen = 255;
// Enough for any name of 255 bytes; more hops can only be a loop.
constexpr int kMaxPointers = 128;

const Error ErrShort = NewError("dnsmessage: insufficient data");

// Writes the high byte first: 0x1234 becomes 0x12, 0x34.
void PutUint16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Reads a message from front to back. off_ stays at or below the message size, so the subtraction
// msg_.size() - off_ cannot wrap around. A read that fails for lack of data leaves off_ where it
// was. The views returned by Bytes point into the caller's buffer.
class Reader {
 public:
  explicit Reader(std::string_view msg) : msg_(msg) {}

  size_t offset() const { return off_; }

  Result<uint16_t> Uint16() {
    if (msg_.size() - off_ < 2) return std::unexpected(ErrShort);
    const auto* p = reinterpret_cast<const unsigned char*>(msg_.data() + off_);
    off_ += 2;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
  }

  Error Skip(size_t n) {
    if (msg_.size() - off_ < n) return ErrShort;
    off_ += n;
    return Error();
  }

  Result<std::string_view> Bytes(size_t n) {
    if (msg_.size() - off_ < n) return std::unexpected(ErrShort);
    std::string_view b = msg_.substr(off_, n);
    off_ += n;
    return b;
  }

  // A possibly compressed name, in lower case without the final dot; the
  // reader moves past its encoding at the current offset.
  Result<std::string> Name() {
    std::string name;
    // The uncompressed length, summed across pointers, so a short message cannot expand into an
    // overlong name.
    size_t wire_len = 0;
    size_t pos = off_;
    bool jumped = false;
    int pointers = 0;
    for (;;) {
      if (pos >= msg_.size()) return std::unexpected(ErrShort);
      const auto len = static_cast<unsigned char>(msg_[pos]);
      // Two high bits set mark a pointer; the other 14 bits are an offset from the start of the
      // message. The bytes 0xc0, 16 lead to offset 16.
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= msg_.size()) return std::unexpected(ErrShort);
        if (++pointers > kMaxPointers) return std::unexpected(NewError("dnsmessage: too many compression pointers"));
        const size_t target = static_cast<size_t>(len & 0x3f) << 8 | static_cast<unsigned char>(msg_[pos + 1]);
        // In the record itself the name ends with its first pointer. Later jumps must not move
        // off_, or the next field would be read from the wrong place.
        if (!jumped) off_ = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      // Refuses 0x40 and 0x80, so a length that passes is at most 63.
      if ((len & 0xc0) != 0) return std::unexpected(NewError("dnsmessage: invalid pointer"));
      if (len == 0) {
        if (!jumped) off_ = pos + 1;
        break;
      }
      if (pos + 1 + len > msg_.size()) return std::unexpected(ErrShort);
      wire_len += 1 + len;
      // The extra 1 is the closing zero byte, which wire_len does not yet include.
      if (wire_len + 1 > kMaxNameLen) return std::unexpected(NewError("dnsmessage: name too long"));
      if (!name.empty()) name.push_back('.');
      for (size_t i = 0; i < len; ++i) {
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(msg_[pos + 1 + i]))));
      }
      pos += 1 + len;
    }
    return name;
  }

 private:
  std::string_view msg_;
  size_t off_ = 0;
};

// Expects raw to hold 4 bytes for AF_INET or 16 for AF_INET6, since inet_ntop gets no length;
// ParseResponse checks this first.
std::string AddressText(int family, std::string_view raw) {
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, raw.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace

std::string CanonicalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t type) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string msg;
  PutUint16(msg, id);
  PutUint16(msg, 0x0100);  // a query; recursion desired
  PutUint16(msg, 1);       // one question
  PutUint16(msg, 0);
  PutUint16(msg, 0);
  PutUint16(msg, 0);
  // Starts at 1 for the closing zero byte.
  size_t wire_len = 1;
  while (true) {
    // Without a dot, find returns npos and the label is all that remains. For "node1.test" the
    // first round writes "node1" and drops 6 characters, and the second writes "test" and stops.
    const std::string_view label = name.substr(0, name.find('.'));
    if (label.empty() || label.size() > 63) return std::unexpected(Errorf("invalid DNS name %q", name));
    wire_len += 1 + label.size();
    if (wire_len > kMaxNameLen) return std::unexpected(Errorf("invalid DNS name %q", name));
    msg.push_back(static_cast<char>(label.size()));
    // The letters keep their case on the wire; comparison with a response goes through
    // CanonicalName.
    msg.append(label);
    if (label.size() == name.size()) break;
    name.remove_prefix(label.size() + 1);
  }
  msg.push_back('\0');
  PutUint16(msg, type);
  PutUint16(msg, kClassINET);
  return msg;
}

Result<Response> ParseResponse(std::string_view msg) {
  if (msg.size() < kHeaderLen) return std::unexpected(ErrShort);
  Reader r(msg);
  Response resp;
  // The header reads need no check of their own, because the size test above covers all six.
  resp.id = *r.Uint16();
  // For 0x8180 the response bit and the recursion-available bit are set, the truncation bit is
  // clear and rcode is 0.
  const uint16_t flags = *r.Uint16();
  if ((flags & 0x8000) == 0) return std::unexpected(NewError("dnsmessage: not a response"));
  resp.authoritative = (flags & 0x0400) != 0;
  resp.truncated = (flags & 0x0200) != 0;
  resp.recursion_available = (flags & 0x0080) != 0;
  resp.rcode = flags & 0x000f;
  // The counts come from the sender and reserve no memory; a count larger than the data ends in
  // ErrShort.
  const uint16_t questions = *r.Uint16();
  const uint16_t answers = *r.Uint16();
  (void)r.Uint16();  // authority and additional records are not needed
  (void)r.Uint16();

  for (uint16_t i = 0; i < questions; ++i) {
    auto name = r.Name();
    if (!name) return std::unexpected(name.error());
    auto type = r.Uint16();
    auto cls = r.Uint16();
    if (!type || !cls) return std::unexpected(ErrShort);
    // Further questions are read just to get past them.
    if (i == 0) {
      resp.question_name = std::move(*name);
      resp.question_type = *type;
      resp.question_class = *cls;
    }
  }
  for (uint16_t i = 0; i < answers; ++i) {
    auto name = r.Name();
    if (!name) return std::unexpected(name.error());
    auto type = r.Uint16();
    auto cls = r.Uint16();
    if (!type || !cls) return std::unexpected(ErrShort);
    if (Error err = r.Skip(4)) return std::unexpected(err);  // TTL
    auto length = r.Uint16();
    if (!length) return std::unexpected(length.error());
    const size_t start = r.offset();
    auto data = r.Bytes(*length);
    if (!data) return std::unexpected(data.error());
    // Skipped after its data was consumed, so the reader already stands at the next record.
    if (*cls != kClassINET) continue;
    if (*type == kTypeA || *type == kTypeAAAA) {
      const bool v4 = *type == kTypeA;
      if (data->size() != (v4 ? 4u : 16u)) return std::unexpected(NewError("dnsmessage: invalid resource length"));
      resp.addresses.push_back(AddressText(v4 ? AF_INET : AF_INET6, *data));
    } else if (*type == kTypeCNAME) {
      // The target name may point back into the message: read it there.
      Reader target(msg);
      (void)target.Skip(start);
      // The target is decoded to validate it and then dropped; r has already moved past the
      // record's data.
      if (auto cname = target.Name(); !cname) return std::unexpected(cname.error());
      resp.has_cname = true;
    }
  }
  return resp;
}

}  // namespace ostrel::dnsresolver::dnsmessage

/*
 * Decodes a pack's bitmap file and uses it to give the pack's objects their types. LoadBitmap
 * opens the file and LoadBitmapFrom parses it front to back: header, four type sets, commit
 * entries, optional hash cache. ReadEWAH pulls in one set and Unpack expands it. The type sets are
 * expanded during loading, so LabelObjectTypes can scan them at once, while commit sets stay
 * compressed until BitmapCommit asks for them. The Index receives the result only after the whole
 * parse has succeeded.
 */
#include "internal/git/packfile/bitmap.h"

#include <sys/stat.h>

#include <bit>

#include "internal/base/bufio.h"
#include "internal/base/format.h"
#include "internal/git/gitio/gitio.h"

namespace ostrel::packfile {
namespace {

constexpr uint64_t kMaxInt32 = 2147483647;
constexpr size_t kHeaderSize = 32;
constexpr size_t kTrailerSize = 20;

uint64_t BigEndian64(const char* p) {
  uint64_t v = 0;
  // The cast matters where char is signed: a byte such as 0x80 would otherwise widen to a negative
  // value and set the higher bits of v.
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

uint32_t BigEndian32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Reads through r, counting what is left of the file's body.
class boundedReads {
 public:
  boundedReads(Reader& r, uint64_t left) : r_(r), left_(left) {}
  // A read longer than left_ is not refused here; the count just stops at zero. Code that sizes
  // something by a count from the file compares it with left() first.
  Result<std::string> readN(size_t n) {
    auto b = packfile::readN(r_, n);
    if (b) left_ -= std::min<uint64_t>(left_, n);
    return b;
  }
  Result<Bitmap> readEWAH() {
    auto bm = ReadEWAH(r_, left_);
    if (bm) left_ -= std::min<uint64_t>(left_, 8 + bm->raw.size());
    return bm;
  }
  uint64_t left() const { return left_; }
  Reader& reader() { return r_; }

 private:
  Reader& r_;
  uint64_t left_;
};

}  // namespace

Result<Bitmap> ReadEWAH(Reader& r, uint64_t maxBytes) {
  auto head = readN(r, 8);
  if (!head) return std::unexpected(head.error());
  Bitmap b;
  b.bits = BigEndian32(head->data());
  b.words = BigEndian32(head->data() + 4);
  if (b.bits > kMaxInt32) return std::unexpected(Errorf("too many bits in bitmap: %d", b.bits));
  if (b.words > kMaxInt32) return std::unexpected(Errorf("too many words in bitmap: %d", b.words));
  const uint64_t size = uint64_t{b.words} * 8 + 4;
  if (size > kMaxInt32) return std::unexpected(Errorf("bitmap of %d words too large to hold", b.words));
  // Comes before readN so that a corrupt count fails here instead of sizing a read. One stored
  // word makes size 12, and 20 with the two counts already read.
  if (size + 8 > maxBytes) {
    return std::unexpected(Errorf("bitmap of %d words runs past the end of the file", b.words));
  }
  auto raw = readN(r, size);
  if (!raw) return std::unexpected(raw.error());
  b.raw = std::move(*raw);
  return b;
}

Error Bitmap::Unpack() {
  if (bm) return Error();
  const uint64_t n = (uint64_t{bits} + 63) / 64;
  std::vector<uint64_t> out(n, 0);
  uint64_t pos = 0;
  for (uint64_t i = 0; i < words;) {
    // Bit 0 is the run's value, bits 1 to 32 its length in words, bits 33 to 63 the number of
    // literal words that follow. With 70 bits, n is 2, and 0x200000003 means one word of ones,
    // then one literal: out[0] is filled and out[1] copied from raw.
    const uint64_t rlw = BigEndian64(raw.data() + 8 * i++);
    const bool ones = rlw & 1;
    const uint64_t run = (rlw >> 1) & 0xffffffffu;
    const uint64_t literals = rlw >> 33;
    if (ones && run > 0) {
      if (pos + run > n) return Errorf("bitmap run of ones past its %d bits", bits);
      std::fill(out.begin() + static_cast<ptrdiff_t>(pos), out.begin() + static_cast<ptrdiff_t>(pos + run), ~uint64_t{0});
    }
    // A run of zeros only moves pos, as out starts zeroed. It may carry pos beyond n, which the
    // checks on ones and literals catch before anything is written.
    pos += run;
    // The run-length word is already counted in i, so i is at most words and the subtraction
    // cannot wrap.
    if (literals > words - i) return Errorf("bitmap literal words past its %d stored words", words);
    if (literals > 0 && pos + literals > n) return Errorf("bitmap literal words past its %d bits", bits);
    for (uint64_t k = 0; k < literals; ++k) out[pos + k] = BigEndian64(raw.data() + 8 * (i + k));
    pos += literals;
    i += literals;
  }
  bm = std::move(out);
  return Error();
}

Error Bitmap::Scan(const std::function<Error(uint32_t)>& fn) const {
  const std::vector<uint64_t>& set = *bm;
  for (size_t w = 0; w < set.size(); ++w) {
    // Each step clears the lowest set bit: 0b1100 gives 2, then 3, then ends.
    for (uint64_t word = set[w]; word != 0; word &= word - 1) {
      const uint64_t pos = w * 64 + static_cast<uint64_t>(std::countr_zero(word));
      // The last word can hold bits past the set's end. Positions ascend, so the first such bit
      // ends the whole scan.
      if (pos >= bits) return Error();
      if (Error err = fn(static_cast<uint32_t>(pos))) return err;
    }
  }
  return Error();
}

Result<const ::ostrel::packfile::BitmapCommit*> IndexBitmap::BitmapCommit(size_t i) {
  if (i >= bitmapCommits_.size()) return std::unexpected(Errorf("bitmap commit index %d out of range", i));
  // Goes through the entries from the first, since a base may itself be XORed with an earlier one.
  // A filled bm counts as resolved, so unpacking a commit's bitmap anywhere else beforehand would
  // make this loop skip its XOR.
  for (size_t j = 0; j <= i; ++j) {
    ::ostrel::packfile::BitmapCommit& c = bitmapCommits_[j];
    if (c.bitmap.bm) continue;
    if (Error err = c.bitmap.Unpack()) return std::unexpected(err);
    if (c.xorOffset != 0) {
      // The base comes earlier and is resolved already (offsets are
      // checked at load).
      const std::vector<uint64_t>& base = *bitmapCommits_[j - c.xorOffset].bitmap.bm;
      std::vector<uint64_t>& set = *c.bitmap.bm;
      // Entry 5 with offset 2 is XORed with entry 3. Words beyond a shorter base stay as they are,
      // as if the base had zeros there.
      for (size_t w = 0; w < std::min(set.size(), base.size()); ++w) set[w] ^= base[w];
    }
  }
  return &bitmapCommits_[i];
}

Error Index::LoadBitmap() {
  if (Bitmap != nullptr) return Error();
  auto file = os::Open(packBase_ + ".bitmap");
  if (!file) return file.error();
  struct stat st {};
  if (::fstat((*file)->fd(), &st) != 0) return SyscallError("stat " + (*file)->Name(), errno);
  return LoadBitmapFrom(**file, static_cast<uint64_t>(st.st_size));
}

Error Index::LoadBitmapFrom(Reader& file, uint64_t size) {
  if (Bitmap != nullptr) return Error();
  gitio::HashfileReader hashed(file);
  BufferedReader buffered(hashed, 4096);
  const uint64_t body = size > kTrailerSize ? size - kTrailerSize : 0;
  boundedReads in(buffered, body);

  auto bm = std::make_unique<IndexBitmap>();
  auto header = in.readN(kHeaderSize);
  if (!header) return header.error();
  // The explicit length 6 keeps the embedded NUL, at which a plain C string would end.
  if (header->substr(0, 6) != std::string_view("BITM\0\1", 6)) {
    return Errorf("unexpected signature %q", header->substr(0, 6));
  }
  bm->flags_ = static_cast<uint16_t>(static_cast<unsigned char>((*header)[6]) << 8 |
                                     static_cast<unsigned char>((*header)[7]));
  // Only the values 1 and 5 pass: the full-DAG bit is required, the hash cache optional.
  if ((bm->flags_ & ~(bitmapOptFullDAG | bitmapOptHashCache)) != 0 || (bm->flags_ & bitmapOptFullDAG) == 0) {
    return Errorf("invalid flags %x", bm->flags_);
  }
  const uint32_t entries = BigEndian32(header->data() + 8);
  const std::string packID = Hex(header->substr(12, 20));
  if (packID != ID) return Errorf("unexpected pack ID in bitmap header: %s", packID);

  // A set's positions are the pack's objects, in whole words: more bits
  // would size its decoding by a count the file does not back.
  auto checkBits = [&](const ::ostrel::packfile::Bitmap& b) -> Error {
    // Rounding up to whole words lets a pack of 70 objects have sets of up to 128 bits.
    if (b.bits > (Objects.size() + 63) / 64 * 64) {
      return Errorf("bitmap of %d bits for a pack of %d objects", b.bits, Objects.size());
    }
    return Error();
  };
  for (auto* set : {&bm->Commits, &bm->Trees, &bm->Blobs, &bm->Tags}) {
    auto b = in.readEWAH();
    if (!b) return b.error();
    if (Error err = checkBits(*b)) return err;
    *set = std::make_shared<::ostrel::packfile::Bitmap>(std::move(*b));
    if (Error err = (*set)->Unpack()) return err;
  }
  // Every entry takes at least its 6 bytes and an empty set's 12.
  if (uint64_t{entries} * 18 > in.left()) {
    return Errorf("bitmap counts %d commits, more than its file can hold", entries);
  }
  bm->bitmapCommits_.resize(entries);
  for (uint32_t e = 0; e < entries; ++e) {
    auto head = in.readN(6);
    if (!head) return head.error();
    const uint32_t pos = BigEndian32(head->data());
    if (pos >= Objects.size()) {
      return Errorf("bitmap commit %d names object %d of a pack of %d", e, pos, Objects.size());
    }
    ::ostrel::packfile::BitmapCommit& c = bm->bitmapCommits_[e];
    // This position indexes Objects, unlike the positions inside the sets, which LabelObjectTypes
    // looks up in PackfileOrder.
    c.OID = Objects[pos]->OID;
    c.xorOffset = static_cast<uint8_t>((*head)[4]);
    c.flags = static_cast<uint8_t>((*head)[5]);
    // Keeps the base index in BitmapCommit from going below zero; an offset of 0 means no base.
    if (c.xorOffset > e) return Errorf("bitmap commit %d is XORed with one %d before the first", e, c.xorOffset);
    auto set = in.readEWAH();
    if (!set) return set.error();
    if (Error err = checkBits(*set)) return err;
    c.bitmap = std::move(*set);
  }
  if (bm->flags_ & bitmapOptHashCache) {
    if (uint64_t{Objects.size()} * 4 > in.left()) return Errorf("bitmap lacks its name-hash cache");
    // The cache, 4 bytes per object, is skipped unread, but must be passed to reach the end of the
    // body.
    if (Error err = buffered.Discard(Objects.size() * 4).second) return err;
  }
  auto [next, err] = buffered.Peek(1);
  if (!next.empty()) return NewError("expected EOF, got more data before the trailer");
  if (!Is(err, ErrEOF)) return Errorf("expected EOF, got %w", err);
  Bitmap = std::move(bm);
  return Error();
}

Error Index::LabelObjectTypes() {
  if (Error err = LoadBitmap()) return err;
  BuildPackfileOrder();
  const std::pair<const ::ostrel::packfile::Bitmap*, ObjectType> sets[] = {
      {Bitmap->Commits.get(), TCommit}, {Bitmap->Trees.get(), TTree}, {Bitmap->Blobs.get(), TBlob},
      {Bitmap->Tags.get(), TTag}};
  for (const auto& [set, type] : sets) {
    Error err = set->Scan([&, type = type](uint32_t pos) -> Error {
      if (pos >= PackfileOrder.size()) {
        return Errorf("bitmap position %d beyond the %d objects of the pack", pos, PackfileOrder.size());
      }
      Object& o = *PackfileOrder[pos];
      // An object may appear in one type set only. An error part way leaves the types assigned so
      // far in place.
      if (o.Type != TUnknown) return Errorf("type already set for object %v", o.String());
      o.Type = type;
      return Error();
    });
    if (err) return err;
  }
  // Together with the check above, this ensures that success means exactly one type per object.
  for (const auto& o : PackfileOrder) {
    if (o->Type == TUnknown) return Errorf("object missing type label: %v", o->String());
  }
  return Error();
}

}  // namespace ostrel::packfile

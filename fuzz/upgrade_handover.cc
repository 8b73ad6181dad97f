// The hand-over description a successor process reads from its parent
// (OSTREL_UPGRADE_HANDOVER): whatever parses keeps its promises (descriptors
// above the standard streams, each once; known networks; no socket twice),
// and writing it back parses to the same.
#include <set>

#include "fuzz/fuzz.h"
#include "internal/bootstrap/handover/handover.h"

namespace handover = ostrel::handover;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = handover::ParseDescription(text);
  if (!d) return 0;
  std::set<int> fds{d->control};
  FUZZ_CHECK(d->control >= 3, text);
  for (const handover::InheritedSocket& s : d->sockets) {
    FUZZ_CHECK(s.fd >= 3 && fds.insert(s.fd).second, text);
    FUZZ_CHECK((s.network == "tcp" || s.network == "unix") && !s.address.empty(), text);
  }
  const std::string again = handover::FormatDescription(*d);
  auto back = handover::ParseDescription(again);
  FUZZ_CHECK(back.has_value() && *back == *d, again);
  return 0;
}

// A yamux session fed by a hostile peer: frames of any kind, order and
// size, on either side of the session and with either profile of settings.
// The session accepts the peer's streams and reads them to their end, as
// the server does, or closes them at once; it must end cleanly once the
// peer's bytes end.
#include "fuzz/fuzz.h"
#include "fuzz/peer.h"
#include "internal/yamux/session.h"

namespace yamux = ostrel::yamux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  yamux::Config cfg = (mode & 2) ? yamux::AlternativeConfig() : yamux::Config();
  cfg.accept_backlog = 2;  // so that refusals happen too
  cfg.latency_ping_interval = ostrel::Duration();
  ostrel::fuzz::Peer peer{std::string(in.Rest())};
  const int fd = peer.Take().Release();
  auto session = (mode & 1) ? yamux::Session::Client(fd, cfg) : yamux::Session::Server(fd, cfg);
  FUZZ_CHECK(session.has_value(), session.error().Message());
  // A stream of our own, with a little data within the initial window.
  if (auto mine = (*session)->OpenStream()) (void)mine->Write("hello");
  char buf[4096];
  for (int accepted = 0; accepted < 64; ++accepted) {
    auto s = (*session)->AcceptStream();
    if (!s) break;
    // Some are closed at once, as by a handler that is done with them: what
    // the peer still sends on them is dropped as it arrives.
    if ((mode & 4) && accepted % 2 == 0) {
      (void)s->Close();
      continue;
    }
    while (s->Read(buf)) {
    }
  }
  session->reset();
  return 0;
}

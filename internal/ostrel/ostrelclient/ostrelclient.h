// The client side of the SSH service of another server: the calls that
// carry one Git transfer (receive-pack, upload-archive, upload-pack over a
// sidechannel) and relay it to and from a program's standard streams.
//
// Thread safety: each call runs its own tasks. The input reader is read by
// one task; the output and error writers are written by one task each.
#ifndef OSTREL_INTERNAL_OSTREL_OSTRELCLIENT_OSTRELCLIENT_H_
#define OSTREL_INTERNAL_OSTREL_OSTRELCLIENT_OSTRELCLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "ssh.pb.h"

namespace ostrel::ostrelclient {

// The largest standard-input payload of one request message.
inline constexpr size_t kMaxStdinMessage = 128 << 10;

struct UploadPackResult {
  int32_t ExitCode = 0;  // always 0 on success
  std::optional<::ostrel::PackfileNegotiationStatistics> PackfileNegotiationStatistics;
};

// Sends req, then in as stdin-only messages (then ends the sending side),
// while relaying the responses to out and err: the last exit status and
// the relay's error (see stream::Handler). A failure to open the stream or
// send req is returned as is with status 0.
std::pair<int32_t, Error> ReceivePack(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                      std::shared_ptr<Reader> in, Writer& out, Writer& err,
                                      const ::ostrel::SSHReceivePackRequest& req);

// As ReceivePack; a failure to end the sending side is "close stream: %w".
std::pair<int32_t, Error> UploadArchive(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                        std::shared_ptr<Reader> in, Writer& out, Writer& err,
                                        const ::ostrel::SSHUploadArchiveRequest& req);

// Calls upload-pack with a sidechannel of registry over which in goes to
// the server (framed by the sidechannel) and the server's side-band
// packets come back: band 1 to out, band 2 to err. The call's error, else
// the sidechannel's (its callback's, or that it never ran).
std::pair<UploadPackResult, Error> UploadPackWithSidechannel(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                                             sidechannel::Registry& registry,
                                                             std::shared_ptr<Reader> in, std::shared_ptr<Writer> out,
                                                             std::shared_ptr<Writer> err,
                                                             const ::ostrel::SSHUploadPackWithSidechannelRequest& req);

}  // namespace ostrel::ostrelclient

#endif  // OSTREL_INTERNAL_OSTREL_OSTRELCLIENT_OSTRELCLIENT_H_

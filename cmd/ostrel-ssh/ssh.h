// The SSH transport program: Git on this server runs it as its SSH command
// to fetch from (or push to, or archive from) a repository that another
// server holds. It ignores the host and remote command Git passes, calls the
// matching RPC of the other server's SSH service, and relays Git's protocol
// between its standard streams and the call (for upload-pack over a
// sidechannel that the other server opens back).
//
// Its run is described by the environment the fetching server set:
// OSTREL_ADDRESS (required), OSTREL_TOKEN, OSTREL_PAYLOAD (the request as
// protocol-buffer JSON), OSTREL_FEATUREFLAGS ("name:bool,..."), OSTREL_WD,
// CORRELATION_ID and the trace variables. Standard error reaches the
// fetching server's errors: no record carries the token or the payload.
//
// Thread safety: one run per process.
#ifndef OSTREL_CMD_OSTREL_SSH_SSH_H_
#define OSTREL_CMD_OSTREL_SSH_SSH_H_

namespace ostrel::ssh {

// The program: the RPC's exit code, or 1 on every failure.
int Main(int argc, char** argv);

}  // namespace ostrel::ssh

#endif  // OSTREL_CMD_OSTREL_SSH_SSH_H_

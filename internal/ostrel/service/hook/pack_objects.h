// The pack-objects hook: the server's side of the fetches that Git's
// upload-pack hands to the hook executable in place of its own
// pack-objects.
//
// The hook executable listens on a Unix socket named "sidechannel" and names
// it in the call's metadata; the handler dials it, reads pack-objects'
// standard input from it to its end (spooled to an unlinked temporary file
// and hashed into the cache key as it is read), and writes the output back
// in side-band packets: pack data on band 1, Git's progress on band 2. The
// stream cache decides whether Git runs or an identical request's output is
// replayed; a run is limited per client address and belongs to the server,
// not to the call that started it: only the server's shutdown cancels it.
//
// The side channel carries pack data to whoever listens, so the handler
// only writes to a peer that runs as the server's own user.
//
// The functions here are the handler's steps, declared for the tests and
// the fuzz target; the handler is PackObjectsHookWithSidechannel of the
// record in server.h.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_PACK_OBJECTS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_PACK_OBJECTS_H_

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hook.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/net.h"
#include "internal/git/gitcmd/factory.h"
// Included before this namespace opens, as it names ostrel::hook as "hook".
#include "internal/ostrel/service/dependencies.h"

namespace ostrel::service::hook {

// The metadata key naming the hook executable's side-channel socket.
inline constexpr char kSidechannelSocketKey[] = "ostrel-sidechannel-socket";
// The last path element every side-channel socket has.
inline constexpr char kSidechannelSocketName[] = "sidechannel";

// A side-channel address the handler will not dial or write to: not named
// "sidechannel", or its peer is another user. Text: "invalid side channel
// address: %q" with the address as received.
class InvalidSidechannelAddressError final : public ErrorNode {
 public:
  explicit InvalidSidechannelAddressError(std::string address) : address(std::move(address)) {}
  std::string Message() const override;

  std::string address;
};

// The arguments Git ran the hook with, parsed.
struct packObjectsArgs {
  // The arguments began with "--shallow-file" and an empty value.
  bool shallowFile = false;
  // The options for pack-objects, in order, without "--stdout".
  std::vector<std::string> flags;

  bool operator==(const packObjectsArgs&) const = default;
};

// Parses Git's arguments: an optional empty shallow-file pair, then
// "pack-objects" and only options, "--stdout" among them. Errors: "missing
// pack-objects", "non-flag argument", "missing --stdout".
Result<packObjectsArgs> parsePackObjectsArgs(const std::vector<std::string>& args);

// The concurrency-limiter key of a client address ("10.1.2.3",
// "10.1.2.3:52000", "[::1]:22", ...): the address in canonical text without
// the port; nothing for a loopback or unparsable address, which are not
// limited.
std::optional<std::string> packObjectsLimiterKey(std::string_view remoteIP);

// The connected side channel: one Unix stream socket, read and written by
// the handler's thread and, while Git runs, written by the output copiers
// (one at a time, under the side-band writer's lock). Writes never raise
// SIGPIPE: a peer that went away fails them with EPIPE.
class sidechannelConn final : public Reader, public Writer {
 public:
  explicit sidechannelConn(net::Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Error Write(std::string_view data) override;
  // Closes the socket; ErrClosed the second time.
  Error Close();
  int fd() const { return fd_.get(); }

 private:
  net::Fd fd_;
};

// Dials the side channel that ctx's incoming metadata names, within one
// second, and checks that its peer runs as the user uid (the server's own,
// by default). An address whose last element is not "sidechannel", or whose
// peer is another user, is an InvalidSidechannelAddressError.
Result<std::unique_ptr<sidechannelConn>> GetSidechannel(const Context& ctx, uid_t uid = geteuid());

// The buffered standard input: an unlinked temporary file, rewound.
class bufferedInput final : public ReadCloser {
 public:
  explicit bufferedInput(int fd) : fd_(fd) {}
  ~bufferedInput() override;
  Result<size_t> Read(std::span<char> buf) override;
  // Closes the file, which then disappears; ErrClosed the second time.
  Error Close() override;

 private:
  int fd_;
};

// Copies r into an unlinked temporary file ("PackObjectsHook-stdin..." in
// the system's temporary directory), every byte also into hash, and returns
// the file rewound to its start.
Result<std::unique_ptr<bufferedInput>> bufferStdin(Reader& r, Writer& hash);

// The cache key of request with the standard input read from input (64
// lower-case hexadecimal digits: SHA-256 of the JSON of the request's
// repository, args and git_protocol, then the input) and the buffered input.
Result<std::pair<std::string, std::unique_ptr<bufferedInput>>> computeCacheKey(
    const Context& ctx, const PackObjectsHookWithSidechannelRequest& request, Reader& input);

// Git's "Total ..." line out of its standard error, without the line feed;
// empty when there is no such complete line.
std::string totalMessage(std::string_view stderrText);

// Runs pack-objects for request in ctx, standard input from input, output in
// side-band packets into w; records the generated bytes.
Error runPackObjects(const Context& ctx, const gitcmd::CommandFactory& factory, Writer& w,
                     const PackObjectsHookWithSidechannelRequest& request, const packObjectsArgs& args,
                     Reader& input, const std::string& key);

using RunPackObjectsFn =
    std::function<Error(const Context& ctx, const gitcmd::CommandFactory& factory, Writer& w,
                        const PackObjectsHookWithSidechannelRequest& request, const packObjectsArgs& args,
                        Reader& input, const std::string& key)>;

// Registers the pack-objects metrics in the default registry (once).
void registerPackObjectsMetrics();

}  // namespace ostrel::service::hook

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_HOOK_PACK_OBJECTS_H_

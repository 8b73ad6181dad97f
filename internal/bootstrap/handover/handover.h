// The hand-over of listening sockets from a running process to a successor
// started from the same executable: what makes a zero-downtime upgrade.
//
// One Upgrader per process. Every listening socket the process wants to
// pass on is opened through Listen, which keeps a copy of it. Upgrade starts
// the successor (the executable of the process's first argument, with the
// same further arguments, environment, standard streams and initial working
// directory) and hands it those copies as inherited descriptors, described
// in the environment variable OSTREL_UPGRADE_HANDOVER. The successor's
// Upgrader takes them up at creation, so that its Listen returns the very
// socket the parent listened on (same network and address asked for), and
// reports readiness with Ready. The parent's Upgrade then succeeds and Exit
// fires; the parent stops serving and exits, while both processes have
// accepted from the same sockets throughout.
//
// Between the two processes runs one socket pair: the successor writes
// "ready" into it once; the parent never writes, so the successor sees the
// end of the stream when the parent process has exited (the parent keeps
// its end open until then), which is what WaitForParent waits for.
//
// Sockets opened or inherited here are shared between processes: their
// listeners (net::SharedFileListener) close only their own descriptor and
// never shut the socket down, and a Unix socket's path is removed only by
// Stop, never on a hand-over.
//
// Thread safety: every operation may be called from any thread; upgrades
// run one at a time.
#ifndef OSTREL_INTERNAL_BOOTSTRAP_HANDOVER_HANDOVER_H_
#define OSTREL_INTERNAL_BOOTSTRAP_HANDOVER_HANDOVER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/net.h"

namespace ostrel::handover {

// Tells a process that it is a successor, and what it inherits.
inline constexpr char kEnvHandover[] = "OSTREL_UPGRADE_HANDOVER";

// Why Upgrade refused to start a successor.
inline const Error ErrTerminating = NewError("terminating");
inline const Error ErrAlreadyUpgraded = NewError("already upgraded");
inline const Error ErrNotReady = NewError("process is not ready yet");
inline const Error ErrParentNotExited = NewError("parent hasn't exited");
inline const Error ErrUpgradeInProgress = NewError("upgrade in progress");

// One inherited listening socket: the network and address it was asked for,
// and its descriptor number in the successor.
struct InheritedSocket {
  std::string network;  // "tcp" or "unix"
  std::string address;
  int fd = -1;

  friend bool operator==(const InheritedSocket&, const InheritedSocket&) = default;
};

// What a successor inherits: the descriptor of its end of the socket pair
// and the sockets. Every descriptor is 3 or above and appears once; no two
// sockets share a network and address.
struct Description {
  int control = -1;
  std::vector<InheritedSocket> sockets;

  friend bool operator==(const Description&, const Description&) = default;
};

// The JSON text of a description:
// {"control":3,"sockets":[{"network":"unix","address":"/run/x.sock","fd":4}]}
std::string FormatDescription(const Description& description);
// Reads FormatDescription's text back, checking what Description promises.
Result<Description> ParseDescription(std::string_view text);

// Writes the process ID in decimal digits, and nothing else, to path (mode
// 0600), replacing any earlier file there in one step. A path without "/"
// names a file in bare_dir; an empty bare_dir there is the error "empty
// initial working directory".
Error WritePIDFile(const std::string& path, const std::string& bare_dir);

struct Options {
  // Where Ready writes the process ID; empty: nowhere.
  std::string PIDFile;
  // Applied to every socket Listen opens, before it is bound.
  net::ControlFunc ListenControl;
  // How long Upgrade waits for the successor to become ready.
  Duration UpgradeTimeout = kMinute;
};

class Upgrader {
 public:
  // Takes up what a parent handed over (OSTREL_UPGRADE_HANDOVER, removed
  // from the environment; only the first Upgrader of a process looks) and
  // notes the working directory and the arguments for a successor. Fails
  // when the working directory cannot be determined, or the hand-over
  // cannot be taken up (a description that does not parse, a descriptor
  // that is not an open socket).
  static Result<std::shared_ptr<Upgrader>> New(Options opts);
  // Closes the sockets it holds; their paths stay.
  ~Upgrader();
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  // Receives one value once this process has handed over to a ready
  // successor, or once Stop was called. One reader.
  Chan<bool>& Exit() { return exit_; }
  // Whether this process was started as a successor.
  bool HasParent() const { return parent_ != nullptr; }
  // Declares this process ready: writes the pid file ("write pid file:
  // %w"), closes the inherited sockets no Listen took, and tells the parent
  // ("tell parent: %w"). Later calls do nothing.
  Error Ready();
  // Refuses every later upgrade, ends one under way (its successor is
  // killed), closes the sockets held for hand-over and removes the paths
  // of the Unix sockets among them; Exit fires.
  void Stop();
  // Starts a successor and waits until it is ready: no error then, and Exit
  // fires. Refusals are the Err... values above; a failed attempt is "can't
  // start child: %s", "child %s exited: %s", "child %s exited" or "new child
  // %s timed out" (the successor killed), with the successor as "pid=N".
  Error Upgrade();
  // No error at once without a parent; otherwise blocks until the parent
  // process has exited, or returns ctx's error when ctx ends first.
  Error WaitForParent(const Context& ctx);

  // The socket the parent handed over for network and address, or a new
  // one (through Options::ListenControl). Either way it is kept for a
  // successor. Networks are "tcp" and "unix".
  Result<std::unique_ptr<net::Listener>> Listen(std::string_view network, std::string_view address);

 private:
  struct Parent;
  using Key = std::pair<std::string, std::string>;  // network, address

  Upgrader(Options opts, std::string work_dir, std::vector<std::string> args, std::shared_ptr<Parent> parent,
           std::map<Key, net::Fd> inherited);

  // Starts the successor and waits for it; the held sockets are copied.
  Error runSuccessor(std::vector<std::pair<Key, net::Fd>> sockets);
  // Closes the held sockets, removing the paths of Unix sockets when asked.
  void releaseHeld(bool remove_paths);

  const Options opts_;
  const std::string work_dir_;
  const std::vector<std::string> args_;
  // The link to the parent; null for a first start.
  const std::shared_ptr<Parent> parent_;
  Chan<bool> exit_{1};
  // Written by Stop to wake an upgrade under way.
  net::Fd stop_event_;

  std::mutex mu_;  // guards everything below
  std::map<Key, net::Fd> inherited_;  // not taken by Listen yet
  std::map<Key, net::Fd> held_;       // copies kept for a successor
  bool ready_ = false;
  bool stopped_ = false;
  bool upgraded_ = false;
  bool upgrading_ = false;
};

}  // namespace ostrel::handover

#endif  // OSTREL_INTERNAL_BOOTSTRAP_HANDOVER_HANDOVER_H_

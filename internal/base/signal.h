// Signals delivered to channels: a process that wants to act on TERM, INT or
// HUP asks for them with Notify and reads them from a channel of its own,
// on whatever thread suits it.
//
// While any channel wants a signal, the signal's own action (ending the
// process, for these three) is replaced: a handler writes the signal into a
// pipe, and one dispatcher thread hands it to every channel that wants it,
// without blocking: a channel that is full misses the signal. Once no channel
// wants a signal any more, the action it had before the first Notify is back.
//
// Thread safety: every function may be called from any thread.
#ifndef OSTREL_INTERNAL_BASE_SIGNAL_H_
#define OSTREL_INTERNAL_BASE_SIGNAL_H_

#include <initializer_list>
#include <memory>
#include <string>

#include "internal/base/chan.h"

namespace ostrel::signals {

// Delivers each of the signals to ch from now on (in addition to those it
// already receives).
void Notify(const std::shared_ptr<Chan<int>>& ch, std::initializer_list<int> signals);

// Delivers nothing to ch any more; once Stop returns, no signal reaches it.
void Stop(const std::shared_ptr<Chan<int>>& ch);

// The signal's text name: "terminated" for TERM, "interrupt" for INT,
// "hangup" for HUP, and likewise for the others; "signal <n>" for a number
// the platform does not name.
std::string Name(int sig);

}  // namespace ostrel::signals

#endif  // OSTREL_INTERNAL_BASE_SIGNAL_H_

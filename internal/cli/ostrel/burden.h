// The burden-monitor interceptors of every RPC server: while the
// `burdenmonitor_track_commands` flag is on for a call, an accessor RPC is
// entered into the burden monitor's table for as long as its handler runs
// (so the child processes it spawns are accounted to it and the load
// shedder can cancel it). Mutators, maintenance calls and methods without
// an operation type pass through untracked.
//
// Thread safety: the interceptors run on every RPC thread and share the one
// burden monitor, which guards its table itself.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_BURDEN_H_
#define OSTREL_INTERNAL_CLI_OSTREL_BURDEN_H_

#include <memory>

#include "internal/burdenmonitor/burdenmonitor.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/service.h"
#include "internal/log/logger.h"

namespace ostrel::cli {

rpc::UnaryServerInterceptor BurdenMonitorUnaryInterceptor(std::shared_ptr<burdenmonitor::BurdenMonitor> monitor,
                                                          log::Logger logger,
                                                          const protoregistry::Registry& registry);
rpc::StreamServerInterceptor BurdenMonitorStreamInterceptor(std::shared_ptr<burdenmonitor::BurdenMonitor> monitor,
                                                            log::Logger logger,
                                                            const protoregistry::Registry& registry);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_BURDEN_H_

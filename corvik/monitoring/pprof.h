// The profiling endpoints of the monitoring listener (see monitoring.h).
#ifndef OSTREL_CORVIK_MONITORING_PPROF_H_
#define OSTREL_CORVIK_MONITORING_PPROF_H_

namespace httplib {
class Server;
}  // namespace httplib

namespace ostrel::monitoring {

// Adds "/debug/pprof/" and the endpoints below it to mux.
void AddProfilingEndpoints(httplib::Server& mux);

}  // namespace ostrel::monitoring

#endif  // OSTREL_CORVIK_MONITORING_PPROF_H_

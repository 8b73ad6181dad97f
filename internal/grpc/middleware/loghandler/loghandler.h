// Writes a call's request log line once the call has completely finished,
// so that the line sees what happened after the handler returned (the final
// response size, say).
//
// The request-logging interceptor composes the line when the handler
// returns and hands it to MessageProducer, which adds the fields of its
// producers and passes it on to PropagationMessageProducer; that one only
// keeps the line in the call's context. PerRPCLogHandler, a stats handler,
// writes the kept line on the call's end, after adding the fields of its own
// producers. A call that never reached the logging interceptor writes no
// line.
//
// Thread safety: the kept line is written by the call's handler thread and
// read at the call's end, under a lock.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_LOGHANDLER_LOGHANDLER_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_LOGHANDLER_LOGHANDLER_H_

#include <functional>
#include <memory>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/server.h"
#include "internal/log/interceptors.h"
#include "internal/log/logger.h"

namespace ostrel::loghandler {

// Log fields for a call, from its context and its error; empty for none.
using FieldsProducer = std::function<log::Fields(const Context& ctx, const Error& err)>;

// Merges the fields of every producer, in order (a later one wins on a
// shared key), into the line's fields, then calls next.
log::MessageProducer MessageProducer(log::MessageProducer next, std::vector<FieldsProducer> producers);

// Keeps the line, with the context's current logger and `actual` (what will
// write it), in the call's context for PerRPCLogHandler; nothing is written
// yet. Outside a call tagged by PerRPCLogHandler it does nothing.
log::MessageProducer PropagationMessageProducer(log::MessageProducer actual);

class PerRPCLogHandler final : public rpc::StatsHandler {
 public:
  PerRPCLogHandler(std::shared_ptr<rpc::StatsHandler> underlying, std::vector<FieldsProducer> field_producers)
      : Underlying(std::move(underlying)), FieldProducers(std::move(field_producers)) {}

  Context TagRPC(const Context& ctx, const rpc::MethodInfo& info) override;
  void HandleRPC(const Context& ctx, const rpc::RPCStats& stats) override;

  const std::shared_ptr<rpc::StatsHandler> Underlying;
  const std::vector<FieldsProducer> FieldProducers;
};

}  // namespace ostrel::loghandler

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_LOGHANDLER_LOGHANDLER_H_

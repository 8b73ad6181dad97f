/*
 * Carries a call's log line from the handler's return to the call's end. TagRPC puts an empty
 * holder into the context, the propagating producer fills it, and HandleRPC empties it and writes
 * the line. The context stores a shared pointer, so every context derived from the tagged one
 * reaches the same holder.
 */
#include "internal/grpc/middleware/loghandler/loghandler.h"

#include <mutex>

namespace ostrel::loghandler {

namespace {

// The composed line waiting for the call's end.
struct MessageProducerHolder {
  std::mutex mu;
  log::Logger logger;
  log::MessageProducer actual;  // none until a line was composed
  std::string format;
  log::Level level = log::Level::kInfo;
  codes::Code code = codes::OK;
  Error err;
  log::Fields fields;
};

const ContextKey<std::shared_ptr<MessageProducerHolder>> kHolderKey{"loghandler.holder"};

MessageProducerHolder* HolderOf(const Context& ctx) {
  const auto* holder = ctx.Value(kHolderKey);
  return holder ? holder->get() : nullptr;
}

// Takes its source by value so that the values can be moved out; a key already present is
// overwritten.
void Merge(log::Fields& into, log::Fields from) {
  for (auto& [key, value] : from) into[key] = std::move(value);
}

}  // namespace

log::MessageProducer MessageProducer(log::MessageProducer next, std::vector<FieldsProducer> producers) {
  return [next = std::move(next), producers = std::move(producers)](const Context& ctx, const std::string& msg,
                                                                     log::Level level, codes::Code code,
                                                                     const Error& err, const log::Fields& fields) {
    log::Fields merged = fields;
    for (const FieldsProducer& produce : producers) Merge(merged, produce(ctx, err));
    next(ctx, msg, level, code, err, merged);
  };
}

log::MessageProducer PropagationMessageProducer(log::MessageProducer actual) {
  return [actual = std::move(actual)](const Context& ctx, const std::string& msg, log::Level level,
                                      codes::Code code, const Error& err, const log::Fields& fields) {
    MessageProducerHolder* holder = HolderOf(ctx);
    if (holder == nullptr) return;
    std::lock_guard lock(holder->mu);
    // Taken now because the interceptor may have put a logger with more fields into this context,
    // which the context seen at the call's end does not have.
    holder->logger = log::FromContext(ctx);
    holder->actual = actual;
    holder->format = msg;
    holder->level = level;
    holder->code = code;
    holder->err = err;
    holder->fields = fields;
  };
}

Context PerRPCLogHandler::TagRPC(const Context& ctx, const rpc::MethodInfo& info) {
  return Underlying->TagRPC(WithValue(ctx, kHolderKey, std::make_shared<MessageProducerHolder>()), info);
}

void PerRPCLogHandler::HandleRPC(const Context& ctx, const rpc::RPCStats& stats) {
  // The wrapped handler goes first, so its figures already include this event when the field
  // producers read them below.
  Underlying->HandleRPC(ctx, stats);
  if (stats.kind != rpc::RPCStats::Kind::kEnd) return;
  MessageProducerHolder* holder = HolderOf(ctx);
  if (holder == nullptr) return;

  std::unique_lock lock(holder->mu);
  if (!holder->actual) return;
  log::MessageProducer actual = std::move(holder->actual);
  log::Fields fields = std::move(holder->fields);
  const log::Logger logger = holder->logger;
  const std::string msg = holder->format;
  const log::Level level = holder->level;
  const codes::Code code = holder->code;
  const Error err = holder->err;
  // Producers and the writer run without the lock, so a slow one cannot hold up, or deadlock with,
  // code that needs the holder.
  lock.unlock();

  for (const FieldsProducer& produce : FieldProducers) Merge(fields, produce(ctx, err));
  // Puts the saved logger back into the context, where the writer can find it.
  actual(logger.ToContext(ctx), msg, level, code, err, fields);
}

}  // namespace ostrel::loghandler

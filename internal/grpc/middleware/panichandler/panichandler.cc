/*
 * Turns an exception that escapes a gRPC call into an error answer. The two interceptors run the
 * rest of the chain in a try block and give what they catch to Recovered, which logs it, builds
 * the error and then passes the same exception_ptr to the installed handlers. Those sit in one
 * process-wide list under a reader-writer lock: installing takes it exclusively, running and
 * counting share it. PanicError and PanicText read a thrown value by rethrowing it and sorting it
 * by type.
 */
#include "internal/grpc/middleware/panichandler/panichandler.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/structerr/structerr.h"

namespace ostrel::panichandler {

namespace {

// The process-wide list: written at start-up, read by every crashing call.
struct Handlers {
  std::shared_mutex mu;
  std::vector<PanicHandler> list;
};

// Built on first use and never freed, so a call that crashes while the process exits still finds a
// live mutex and list.
Handlers& AdditionalHandlers() {
  static auto* handlers = new Handlers;
  return *handlers;
}

// The stack of the calling thread, one frame a line, with demangled names
// where the symbol table has them.
std::string Backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols != nullptr ? symbols[i] : Sprintf("%p", frames[i]);
    // "binary(mangled+0x12) [0x...]"
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open);
    // For "srv(_Z3foov+0x12)", open is 3 and plus is 11, so the 7 characters between them are
    // demangled and the line becomes "srv(foo()+0x12)". A frame without a name, "srv(+0x12)", has
    // plus right after open and stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(line.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) line = line.substr(0, open + 1) + demangled + line.substr(plus);
      std::free(demangled);
    }
    out += line;
    out += '\n';
  }
  // backtrace_symbols allocates one block for the array and its strings, so a single free releases
  // it all.
  std::free(symbols);
  return out;
}

// What a recovered crash answers.
Error Recovered(const log::Logger& logger, const std::string& method, std::exception_ptr value) {
  const std::string text = PanicText(value);
  logger.WithFields({{"error", text}, {"method", method}, {"backtrace", Backtrace()}}).Error("grpc panic");
  Error err = structerr::NewInternal("panic: %v", text);
  RunAdditionalHandlers(method, value);
  return err;
}

}  // namespace

rpc::UnaryServerInterceptor UnaryPanicHandler(const log::Logger& logger) {
  return [logger](const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                  const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    try {
      return next(ctx, req);
    } catch (...) {
      return std::unexpected(Recovered(logger, info.full_method, std::current_exception()));
    }
  };
}

rpc::StreamServerInterceptor StreamPanicHandler(const log::Logger& logger) {
  return [logger](rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) {
    try {
      return next(stream);
    } catch (...) {
      return Recovered(logger, info.full_method, std::current_exception());
    }
  };
}

void InstallPanicHandler(PanicHandler handler) {
  Handlers& h = AdditionalHandlers();
  std::unique_lock lock(h.mu);
  h.list.push_back(std::move(handler));
}

void RunAdditionalHandlers(std::string_view method, std::exception_ptr value) {
  Handlers& h = AdditionalHandlers();
  // The lock stays held while the handlers run, so a handler must not call InstallPanicHandler,
  // which would wait for it. Being shared, it lets several crashing calls run the same handler at
  // once.
  std::shared_lock lock(h.mu);
  for (const PanicHandler& handler : h.list) {
    // The call is already being answered; a faulty handler must not turn a
    // recovered crash into a crash of the process.
    try {
      handler(method, value);
    } catch (...) {
    }
  }
}

size_t AdditionalHandlerCount() {
  Handlers& h = AdditionalHandlers();
  std::shared_lock lock(h.mu);
  return h.list.size();
}

Error PanicError(std::exception_ptr value) {
  // Rethrowing a null exception_ptr is undefined, so null is answered first.
  if (!value) return Error();
  try {
    std::rethrow_exception(value);
  } catch (const Error& err) {
    return err;
  } catch (const std::exception& e) {
    return NewError(e.what());
  } catch (...) {
  }
  return Error();
}

std::string PanicText(std::exception_ptr value) {
  if (!value) return "<nil>";
  try {
    std::rethrow_exception(value);
  } catch (const Error& err) {
    return err.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const std::string_view& s) {
    return std::string(s);
  } catch (const char* s) {
    return s == nullptr ? "<nil>" : s;
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace ostrel::panichandler

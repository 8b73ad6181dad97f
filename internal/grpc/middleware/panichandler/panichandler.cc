#include "internal/grpc/middleware/panichandler/panichandler.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ostrel::panichandler {

namespace {

// The process-wide list: written at start-up, read by every crashing call.
struct Handlers {
  std::shared_mutex mu;
  std::vector<PanicHandler> list;
};

Handlers& AdditionalHandlers() {
  static auto* handlers = new Handlers;
  return *handlers;
}

}  // namespace

void InstallPanicHandler(PanicHandler handler) {
  Handlers& h = AdditionalHandlers();
  std::unique_lock lock(h.mu);
  h.list.push_back(std::move(handler));
}

void RunAdditionalHandlers(std::string_view method, std::exception_ptr value) {
  Handlers& h = AdditionalHandlers();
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

/*
 * Wraps a handler call in a shared hold on its repository's lock and ties that hold to migration
 * registration. The unary and stream paths both look up the method, let intercept take the lock,
 * run the handler, then pass its result to the returned done function, which releases the lock and
 * may register again. Migrations receive a block and unblock pair that takes the same lock whole.
 * Both sides meet in one repositoryLocks map, whose entries are reference counted, so a fetch must
 * be paired with its drop.
 */
#include "internal/grpc/middleware/mvcc/migration.h"

#include <chrono>

#include "internal/featureflag/featureflag.h"
#include "internal/grpc/middleware/peeked_stream.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::middleware::mvcc {
namespace {

// Equals the full weight of repositoryLock's semaphore. A single RPC leaves INT64_MAX - 1 free,
// enough to make a migration's attempt fail.
constexpr int64_t kAll = INT64_MAX;
constexpr Duration kBlockTimeout = 5 * kSecond;
constexpr Duration kBlockPollInterval = 10 * kMillisecond;

// Runs after the handler with its error; a no-op for calls that take no
// lock.
using doneFunc = std::function<void(const Error& rpc_err)>;

// Calls done when the handler crashed, so that the lock is given back.
class doneGuard {
 public:
  explicit doneGuard(doneFunc done) : done_(std::move(done)) {}
  ~doneGuard() {
    // Reached with done_ still set only if Finish never ran, as when an exception unwinds. The
    // non-empty error also keeps a writer from registering its repository again.
    if (done_) done_(NewError("handler crashed"));
  }
  void Finish(const Error& err) {
    doneFunc done = std::move(done_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly; otherwise
    // the destructor could release the lock a second time. Finish may therefore be called only
    // once.
    done_ = nullptr;
    done(err);
  }

 private:
  doneFunc done_;
};

class interceptor {
 public:
  interceptor(migration::RepositoryFactory factory, const protoregistry::Registry& registry,
              std::shared_ptr<migration::migrationRegister> handler, std::shared_ptr<repositoryLocks> locks)
      : factory_(std::move(factory)), registry_(registry), handler_(std::move(handler)), locks_(std::move(locks)) {}

  Result<doneFunc> intercept(const Context& ctx, const protoregistry::MethodInfo& info,
                             google::protobuf::Message& request, const std::string& full_method) const {
    Result<Repository*> target = info.TargetRepo(request);
    if (!target || storages::IsKestraneRepository(storages::RepositoryMessage(**target))) {
      return doneFunc([](const Error&) {});
    }
    // The key uses the normalized path, so different spellings such as "a//b.git" and "a/b.git"
    // share one lock.
    const repoKey key{(*target)->storage_name(), storages::RelativePathKey((*target)->relative_path())};

    std::function<void()> register_migration = [] {};
    bool reregister = false;
    if (featureflag::MVCCMigration.IsEnabled(ctx)) {
      ::ostrel::Repository message;
      message.set_storage_name(key.storage);
      message.set_relative_path(key.relativePath);
      std::shared_ptr<migration::Repository> repo = factory_(message);
      register_migration = [this, ctx, repo, key] {
        auto [block, unblock] = blockFuncs(key);
        handler_->RegisterMigration(ctx, repo, std::move(block), std::move(unblock));
      };
      if (info.Operation == protoregistry::OpAccessor) {
        register_migration();
      } else if (info.Operation == protoregistry::OpMutator || info.Operation == protoregistry::OpMaintenance) {
        // Cancelling comes before the wait for the lock below, so a writer does not first sit
        // behind the migration it is about to stop.
        handler_->CancelMigration(*repo);
        reregister = full_method != "/ostrel.RepositoryService/RemoveRepository";
      }
    }

    auto [lock, drop_reference] = locks_->fetch(key);
    // On failure no weight was taken, so only the reference is given back. The handler then never
    // runs.
    if (Error err = lock->sem.Acquire(ctx, 1)) {
      drop_reference();
      return std::unexpected(Errorf("acquiring repository lock: %w", err));
    }
    // The captured shared_ptr keeps the semaphore alive even after the map entry is erased.
    // Registration comes last, when this call no longer holds the lock that the migration needs.
    return doneFunc([lock, drop_reference, reregister, register_migration](const Error& rpc_err) {
      lock->sem.Release(1);
      drop_reference();
      if (reregister && !rpc_err) register_migration();
    });
  }

  Result<rpc::MessagePtr> unary(const Context& ctx, const google::protobuf::Message& req, const rpc::MethodInfo& info,
                           const rpc::UnaryHandler& next) const {
    Result<protoregistry::MethodInfo> method = registry_.LookupMethod(info.full_method);
    if (!method) return next(ctx, req);
    // The target repository is only read.
    Result<doneFunc> done = intercept(ctx, *method, const_cast<google::protobuf::Message&>(req), info.full_method);
    if (!done) return std::unexpected(done.error());
    doneGuard guard(std::move(*done));
    Result<rpc::MessagePtr> resp = next(ctx, req);
    guard.Finish(resp ? Error() : resp.error());
    return resp;
  }

  Error stream(rpc::ServerStream& stream, const rpc::MethodInfo& info, const rpc::StreamHandler& next) const {
    Result<protoregistry::MethodInfo> method = registry_.LookupMethod(info.full_method);
    if (!method) return next(stream);
    rpc::MessagePtr first = method->NewRequest();
    if (Error err = stream.RecvMsg(*first)) {
      // Without a first message there is no repository to lock, so the handler runs unlocked and
      // meets the same receive error through the peeked stream.
      std::unique_ptr<rpc::ServerStream> peeked = NewPeekedStream(stream.context(), nullptr, err, stream);
      return next(*peeked);
    }
    Result<doneFunc> done = intercept(stream.context(), *method, *first, info.full_method);
    if (!done) return done.error();
    doneGuard guard(std::move(*done));
    // Reading the first message consumed it, so the peeked stream hands it to the handler again.
    std::unique_ptr<rpc::ServerStream> peeked = NewPeekedStream(stream.context(), std::move(first), nullptr, stream);
    Error err = next(*peeked);
    guard.Finish(err);
    return err;
  }

 private:
  // A fresh pair of block and unblock for one registration of key.
  std::pair<migration::BlockFunc, migration::UnblockFunc> blockFuncs(const repoKey& key) const {
    struct held {
      std::shared_ptr<repositoryLock> lock;
      std::function<void()> drop;
    };
    // Shared by both functions because the lock is fetched only when block runs; a registration
    // that is merely queued keeps no map entry. Call unblock only after a successful block, since
    // before that the lock is null.
    auto state = std::make_shared<held>();
    auto block = [locks = locks_, key, state](const Context& ctx) -> Error {
      std::tie(state->lock, state->drop) = locks->fetch(key);
      if (Error err = lockForMigration(ctx, state->lock->sem, kBlockTimeout)) {
        state->drop();
        return err;
      }
      return nullptr;
    };
    auto unblock = [state]() -> Error {
      state->lock->sem.Release(kAll);
      state->drop();
      return nullptr;
    };
    return {block, unblock};
  }

  const migration::RepositoryFactory factory_;
  const protoregistry::Registry& registry_;
  const std::shared_ptr<migration::migrationRegister> handler_;
  const std::shared_ptr<repositoryLocks> locks_;
};

}  // namespace

std::pair<std::shared_ptr<repositoryLock>, std::function<void()>> repositoryLocks::fetch(const repoKey& key) {
  std::shared_ptr<repositoryLock> lock;
  {
    std::lock_guard guard(mu);
    std::shared_ptr<repositoryLock>& entry = locks[key];
    if (!entry) entry = std::make_shared<repositoryLock>();
    // Counted before any waiting starts. Were an entry erased while someone still waited, the next
    // fetch would create a second semaphore and the two would not exclude each other.
    entry->references++;
    lock = entry;
  }
  auto once = std::make_shared<std::once_flag>();
  return {lock, [self = shared_from_this(), key, once] {
            // Copies of the function share this flag, so a repeated call cannot take away another
            // holder's reference. With two holders the count goes 2, 1, 0, and the entry is erased
            // at 0.
            std::call_once(*once, [&] {
              std::lock_guard guard(self->mu);
              auto it = self->locks.find(key);
              if (it != self->locks.end() && --it->second->references == 0) self->locks.erase(it);
            });
          }};
}

size_t repositoryLocks::size() {
  std::lock_guard guard(mu);
  return locks.size();
}

Error lockForMigration(const Context& ctx, ::ostrel::mvcc::weightedSemaphore& sem, Duration timeout) {
  auto [wait_ctx, cancel] = WithTimeout(ctx, timeout);
  for (;;) {
    // Tried before the context is looked at, so a free lock is taken even if ctx has already
    // ended.
    if (sem.TryAcquire(kAll)) {
      cancel();
      return nullptr;
    }
    if (wait_ctx.WaitFor(kBlockPollInterval)) {
      Error err = wait_ctx.Err();
      cancel();
      // A deadline of ctx itself that passes before timeout also becomes ErrBlockTimeout;
      // cancellation keeps its own error.
      return Is(err, ErrDeadlineExceeded) ? migration::ErrBlockTimeout : err;
    }
  }
}

std::pair<rpc::UnaryServerInterceptor, rpc::StreamServerInterceptor> newMigrationInterceptors(
    migration::RepositoryFactory factory, const protoregistry::Registry& registry,
    std::shared_ptr<migration::migrationRegister> handler, std::shared_ptr<repositoryLocks> locks) {
  // Both lambdas share ownership of the interceptor, but it holds the registry by reference, so
  // the registry must outlive them.
  auto i = std::make_shared<interceptor>(std::move(factory), registry, std::move(handler), std::move(locks));
  rpc::UnaryServerInterceptor unary = [i](const Context& ctx, const google::protobuf::Message& req,
                                          const rpc::MethodInfo& info, const rpc::UnaryHandler& next) {
    return i->unary(ctx, req, info, next);
  };
  rpc::StreamServerInterceptor stream = [i](rpc::ServerStream& s, const rpc::MethodInfo& info,
                                            const rpc::StreamHandler& next) { return i->stream(s, info, next); };
  return {std::move(unary), std::move(stream)};
}

std::pair<rpc::UnaryServerInterceptor, rpc::StreamServerInterceptor> NewMigrationInterceptors(
    migration::RepositoryFactory factory, const protoregistry::Registry& registry,
    std::shared_ptr<migration::migrationRegister> handler) {
  // Each call makes its own set of locks, so interceptors from separate calls do not exclude each
  // other.
  return newMigrationInterceptors(std::move(factory), registry, std::move(handler),
                                  std::make_shared<repositoryLocks>());
}

}  // namespace ostrel::middleware::mvcc

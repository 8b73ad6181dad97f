/*
 * Builds the client's default gRPC service config from the compiled-in protobuf descriptors and
 * renders it as JSON once per process. The schema files are looked up by name, their methods are
 * filtered down to those that may be retried, and the resulting message is marshalled to text.
 * Errors travel up as Results as far as DefaultServiceConfigJSON, which prints the message and
 * aborts.
 */
#include "internal/grpc/client/service_config.h"

#include <google/protobuf/duration.pb.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/base/format.h"
#include "internal/protoutil/protoutil.h"
#include "lint.pb.h"
#include "proto/ostrel_protos.h"

namespace ostrel::client {

namespace {

void SetDuration(google::protobuf::Duration* d, int64_t seconds, int32_t nanos) {
  d->set_seconds(seconds);
  d->set_nanos(nanos);
}

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

Result<std::string> BuildDefaultServiceConfigJSON() {
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (auto name : OstrelProtos) {
    // The generated pool knows only files whose generated code is linked into the program; a
    // missing one fails the build of the config instead of silently losing its retries.
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(name));
    if (file == nullptr) {
      return std::unexpected(Errorf("schema file %q is not registered", name));
    }
    files.push_back(file);
  }
  auto config = NewDefaultServiceConfig(files);
  if (!config) {
    return std::unexpected(config.error());
  }
  auto json = protoutil::MarshalJSON(*config);
  if (!json) {
    return std::unexpected(NewError("fail to convert service config from protobuf to json"));
  }
  return std::move(*json);
}

}  // namespace

Result<ServiceConfig> NewDefaultServiceConfig(std::span<const google::protobuf::FileDescriptor* const> files) {
  MethodConfig method_config;
  for (const auto* file : files) {
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        auto intercepted = protoutil::IsInterceptedMethod(*service, *method);
        if (!intercepted) {
          return std::unexpected(Errorf("is intercepted: %w", intercepted.error()));
        }
        if (*intercepted) {
          continue;
        }
        auto op = protoutil::GetOpExtension(*method);
        if (!op) {
          return std::unexpected(op.error());
        }
        // Only accessors are listed, so other operations get no retry policy from this config.
        if (op->op() != OperationMsg::ACCESSOR) {
          continue;
        }
        auto* name = method_config.add_name();
        // gRPC matches on the full service name: package "p" and service "S" give "p.S".
        name->set_service(file->package() + "." + service->name());
        name->set_method(method->name());
      }
    }
  }

  auto* retry = method_config.mutable_retry_policy();
  // The original call counts as an attempt, so at most three retries follow, with nominal backoffs
  // of 0.4 s, 0.8 s and 1.4 s, since 1.6 s exceeds the maximum.
  retry->set_max_attempts(4);
  SetDuration(retry->mutable_initial_backoff(), 0, 400'000'000);
  SetDuration(retry->mutable_max_backoff(), 1, 400'000'000);
  retry->set_backoff_multiplier(2);
  retry->add_retryable_status_codes("UNAVAILABLE");

  ServiceConfig config;
  config.add_load_balancing_config()->mutable_round_robin();
  *config.add_method_config() = std::move(method_config);
  return config;
}

const std::string& DefaultServiceConfigJSON() {
  // Initialised once even with concurrent first callers, and never deleted, so the returned
  // reference stays valid during program exit.
  static const std::string* const json = [] {
    auto built = BuildDefaultServiceConfigJSON();
    if (!built) {
      Fatal(built.error().Message());
    }
    return new std::string(std::move(*built));
  }();
  return *json;
}

}  // namespace ostrel::client

// The two validations of the configuration and the section checks they are
// built from.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/errors/cfgerror/cfgerror.h"
#include "internal/ostrel/config/abspath.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/config/url.h"

namespace ostrel::config {

using cfgerror::InRange;
using cfgerror::InRangeOptIncludeMax;
using cfgerror::InRangeOptIncludeMin;
using cfgerror::NumericOf;
using cfgerror::ValidationErrors;

namespace {

std::string Idx(size_t i) { return Sprintf("[%d]", i); }

// The key rule for Git configuration keys: the first problem's cause.
Error GitConfigKeyProblem(const std::string& key) {
  static const RE2 kKeyPattern(R"(^[[:alnum:]]+(\.[*-/_:@a-zA-Z0-9]+)+$)");
  if (key.empty()) return cfgerror::ErrNotSet;
  if (key.find('=') != std::string::npos) return Errorf("key %q cannot contain \"=\"", key);
  if (key.find('.') == std::string::npos) return Errorf("key %q must contain at least one section", key);
  if (key.front() == '.' || key.back() == '.') return Errorf("key %q must not start or end with a dot", key);
  if (!RE2::FullMatch(key, kKeyPattern)) return Errorf("key %q failed regexp validation", key);
  return nullptr;
}

// Whether child lies strictly inside parent, comparing whole path elements:
// "/srv/a" holds "/srv/a/x" but not "/srv/ab/x".
bool Contains(const std::string& parent, const std::string& child) {
  if (parent == "/") return child.size() > 1 && child.front() == '/';
  return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
}

// Whether two storage paths overlap: the same directory once cleaned, or one
// inside the other.
bool Overlap(const std::string& a, const std::string& b) {
  const std::string ca = filepath::Clean(a);
  const std::string cb = filepath::Clean(b);
  return ca == cb || Contains(ca, cb) || Contains(cb, ca);
}

// The storage rule, with paths relative to the storage list.
ValidationErrors ValidateStorages(const std::vector<Storage>& storages) {
  ValidationErrors errs;
  if (storages.empty()) return errs.Append(cfgerror::ErrNotSet);
  for (size_t i = 0; i < storages.size(); ++i) errs = errs.Append(storages[i].Validate(), Idx(i));
  for (size_t i = 0; i < storages.size(); ++i) {
    const Storage& s = storages[i];
    for (size_t j = 0; j < i; ++j) {
      const Storage& earlier = storages[j];
      if (s.name == earlier.name) {
        errs = errs.Append(Errorf("%w: %q", cfgerror::ErrNotUnique, s.name), Idx(i), "name");
      }
      if (s.path == earlier.path) {
        errs = errs.Append(Errorf("%w: %q", cfgerror::ErrNotUnique, s.path), Idx(i), "path");
      } else if (!s.path.empty() && !earlier.path.empty() && Overlap(s.path, earlier.path)) {
        errs = errs.Append(Errorf("can't nest: %q and %q", s.path, earlier.path), Idx(i), "path");
      }
    }
  }
  return errs;
}

// The directory rule of the start-up check.
Error CheckDirectory(std::string_view name, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Errorf("%s: path doesn't exist: %q", name, path);
    return Errorf("%s: %w", name, Errorf("stat %s: %s", path, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("%s: not a directory: %q", name, path);
  return nullptr;
}

// The rules that adaptive limits add.
ValidationErrors AdaptiveProblems(const ConcurrencyLimits& l, ValidationErrors errs) {
  if (!l.adaptive) return errs;
  errs = errs.Append(NumericOf(l.min_limit).GreaterThan(0), "min_limit");
  errs = errs.Append(NumericOf(l.max_limit).GreaterOrEqual(l.initial_limit), "max_limit");
  errs = errs.Append(NumericOf(l.initial_limit).GreaterOrEqual(l.min_limit), "initial_limit");
  return errs;
}

// A bucket or API URL, when set, must parse.
ValidationErrors AppendURL(const ValidationErrors& errs, const std::string& url, std::string_view key) {
  if (url.empty()) return errs;
  return errs.Append(CheckURL(url), key);
}

}  // namespace

Error GitConfig::Validate() const {
  if (Error cause = GitConfigKeyProblem(key)) return cfgerror::NewValidationError(cause, "key");
  return nullptr;
}

Result<std::vector<std::string>> GitConfig::GlobalArgs() const {
  if (Error err = Validate()) return std::unexpected(Errorf("invalid configuration key %q: %w", key, err));
  return std::vector<std::string>{"-c", key + "=" + value};
}

Error Git::Validate() const {
  ValidationErrors errs;
  for (const GitConfig& entry : config) errs = errs.Append(entry.Validate(), "config");
  return errs.AsError();
}

Error Storage::Validate() const {
  return ValidationErrors()
      .Append(cfgerror::NotEmpty(name), "name")
      .Append(cfgerror::DirExists(path), "path")
      .AsError();
}

Error TLS::Validate() const {
  if (certificate_path.empty() && key_path.empty() && key.empty()) return nullptr;
  ValidationErrors errs;
  if (!key_path.empty() && !key.empty()) {
    return errs.Append(NewError("key_path and key cannot both be set"), "key_path", "key").AsError();
  }
  errs = errs.Append(cfgerror::FileExists(certificate_path), "certificate_path");
  if (key.empty()) errs = errs.Append(cfgerror::FileExists(key_path), "key_path");
  if (!errs.empty()) return errs.AsError();

  auto cert = Certificate();
  if (cert) return nullptr;
  const std::string text = cert.error().Message();
  std::string_view where = "key_path";
  if (text.find("in certificate input") != std::string::npos || text.find("certificate_path") != std::string::npos) {
    where = "certificate_path";
  } else if (!key.empty()) {
    where = "key";
  }
  return errs.Append(cert.error(), where).AsError();
}

Error HTTPSettings::Validate() const {
  ValidationErrors errs;
  if (!user.empty() || !password.empty()) {
    errs = errs.Append(cfgerror::NotBlank(user), "user");
    errs = errs.Append(cfgerror::NotBlank(password), "password");
  }
  if (!ca_file.empty()) errs = errs.Append(cfgerror::FileExists(ca_file), "ca_file");
  if (!ca_path.empty()) errs = errs.Append(cfgerror::DirExists(ca_path), "ca_path");
  return errs.AsError();
}

Error Wendex::Validate() const {
  ValidationErrors errs;
  if (Error blank = cfgerror::NotBlank(url)) {
    errs = errs.Append(blank, "url");
  } else {
    errs = errs.Append(CheckURL(url), "url");
  }
  if (!secret.empty() && !secret_file.empty()) {
    errs = errs.Append(NewError("ambiguous secret configuration"), "secret", "secret_file");
  }
  if (secret.empty()) errs = errs.Append(cfgerror::FileExists(secret_file), "secret_file");
  errs = errs.Append(http_settings.Validate(), "http-settings");
  return errs.AsError();
}

Error Tarnlink::Validate() const {
  if (dir.empty()) return nullptr;
  return ValidationErrors().Append(cfgerror::DirExists(dir), "dir").AsError();
}

ValidationErrors ConcurrencyLimits::Validate() const {
  ValidationErrors errs;
  errs = errs.Append(NumericOf(max_concurrency).GreaterOrEqual(0), "max_concurrency");
  errs = errs.Append(NumericOf(max_per_repo).GreaterOrEqual(0), "max_per_repo");
  errs = errs.Append(NumericOf(max_queue_size).GreaterThan(0), "max_queue_size");
  errs = errs.Append(NumericOf(max_queue_wait).GreaterOrEqual(Duration(0)), "max_queue_wait");
  return AdaptiveProblems(*this, std::move(errs));
}

ValidationErrors ConcurrencyUnauthenticated::Validate() const {
  ValidationErrors errs;
  if (ConcurrencyLimits::IsSet()) errs = errs.Append(ConcurrencyLimits::Validate().AsError());
  if (global.IsSet()) errs = errs.Append(global.Validate().AsError(), "global");
  return errs;
}

Error Concurrency::Validate() const {
  ValidationErrors errs = ConcurrencyLimits::Validate();
  if (global.IsSet()) errs = errs.Append(global.Validate().AsError(), "global");
  if (unauthenticated.IsSet()) errs = errs.Append(unauthenticated.Validate().AsError(), "unauthenticated");
  return errs.AsError();
}

Error PackObjectsLimiting::Validate() const {
  ValidationErrors errs;
  errs = errs.Append(NumericOf(max_concurrency).GreaterOrEqual(0), "max_concurrency");
  errs = errs.Append(NumericOf(max_per_repo).GreaterOrEqual(0), "max_per_repo");
  errs = errs.Append(NumericOf(max_queue_wait).GreaterOrEqual(Duration(0)), "max_queue_wait");
  if (max_queue_size != 0) errs = errs.Append(NumericOf(max_queue_size).GreaterThan(0), "max_queue_size");
  if (max_queue_length != 0) errs = errs.Append(NumericOf(max_queue_length).GreaterThan(0), "max_queue_length");
  if (max_queue_size == 0 && max_queue_length == 0) {
    errs = errs.Append(NewError("at least one of max_queue_size or max_queue_length must be set"), "max_queue_size");
  }
  errs = AdaptiveProblems(*this, std::move(errs));
  if (unauthenticated.IsSet()) errs = errs.Append(unauthenticated.Validate().AsError(), "unauthenticated");
  return errs.AsError();
}

Error DailyJob::Validate(const std::vector<std::string>& storage_names) const {
  if (disabled) return nullptr;
  ValidationErrors errs;
  errs = errs.Append(InRange<uint64_t>(0, 23, start_hour, InRangeOptIncludeMin, InRangeOptIncludeMax), "start_hour");
  errs =
      errs.Append(InRange<uint64_t>(0, 59, start_minute, InRangeOptIncludeMin, InRangeOptIncludeMax), "start_minute");
  errs =
      errs.Append(InRange(Duration(0), 24 * kHour, duration, InRangeOptIncludeMin, InRangeOptIncludeMax), "duration");
  if (storages.has_value()) {
    for (size_t i = 0; i < storages->size(); ++i) {
      const std::string& name = (*storages)[i];
      if (std::find(storage_names.begin(), storage_names.end(), name) == storage_names.end()) {
        errs = errs.Append(Errorf("%w: %q", cfgerror::ErrDoesntExist, name), "storages", Idx(i));
      }
    }
  }
  return errs.AsError();
}

Error StreamCacheConfig::Validate() const {
  if (!enabled) return nullptr;
  return ValidationErrors()
      .Append(cfgerror::PathIsAbs(dir), "dir")
      .Append(NumericOf(max_age).GreaterOrEqual(Duration(0)), "max_age")
      .AsError();
}

Error BackupConfig::Validate() const {
  return AppendURL(AppendURL(ValidationErrors(), bucket_url, "bucket_url"), wal_bucket_url, "wal_bucket_url").AsError();
}

Error BundleURIConfig::Validate() const { return AppendURL(ValidationErrors(), bucket_url, "bucket_url").AsError(); }

Error Offloading::Validate() const {
  if (!enabled) return nullptr;
  ValidationErrors errs = ValidationErrors().Append(CheckURL(bucket_url), "bucket_url");
  if (!cache_root.empty()) {
    errs = errs.Append(cfgerror::PathIsAbs(cache_root), "cache_root");
    // Filed directly under the section: the key names the setting, the
    // cause names the path.
    errs = errs.Append(cfgerror::DirExists(cache_root));
  }
  return errs.AsError();
}

Error MVCC::Validate() const {
  return AppendURL(ValidationErrors(), object_storage_bucket_url, "object_storage_bucket_url").AsError();
}

Error AdaptiveLimiting::Validate() const {
  return ValidationErrors()
      .Append(NumericOf(cpu_throttled_threshold).GreaterOrEqual(0), "cpu_throttled_threshold")
      .Append(NumericOf(memory_threshold).GreaterOrEqual(0), "memory_threshold")
      .AsError();
}

Error Cfg::Validate() const {
  if (socket_path.empty() && listen_addr.empty() && tls_listen_addr.empty()) {
    return NewError("at least one of socket_path, listen_addr or tls_listen_addr must be set");
  }
  if (Error err = ValidateStorages(storage).AsError()) return err;
  for (const GitConfig& entry : git.config) {
    if (Error err = entry.Validate()) return Errorf("invalid configuration key %q: %w", entry.key, err);
  }
  if (wendex.secret.empty() && wendex.secret_file.empty()) {
    if (tarnlink.dir.empty()) return NewError("Wendex secret not configured");
    if (Error err = CheckDirectory("tarnlink.dir", tarnlink.dir)) return err;
  }
  if (Error err = auth.Validate()) return err;
  if (bin_dir.empty()) return NewError("bin_dir: is not set");
  if (Error err = CheckDirectory("bin_dir", bin_dir)) return err;
  if (!runtime_dir.empty()) {
    if (Error err = CheckDirectory("runtime_dir", runtime_dir)) return err;
  }

  if (daily_maintenance.storages.has_value()) {
    for (const std::string& name : *daily_maintenance.storages) {
      if (!StoragePath(name))
        return Errorf("daily maintenance specified storage %q does not exist in configuration", name);
    }
  }
  if (daily_maintenance.start_hour > 23) {
    return Errorf("daily maintenance specified hour '%d' outside range (0-23)", daily_maintenance.start_hour);
  }
  if (daily_maintenance.start_minute > 59) {
    return Errorf("daily maintenance specified minute '%d' outside range (0-59)", daily_maintenance.start_minute);
  }
  if (daily_maintenance.duration > 24 * kHour) {
    return Errorf("daily maintenance specified duration %s must be less than 24 hours", daily_maintenance.duration);
  }

  if (cgroups.memory_bytes > 0 && cgroups.repositories.memory_bytes > cgroups.memory_bytes) {
    return NewError("cgroups.repositories: memory limit cannot exceed parent");
  }
  if (cgroups.cpu_shares > 0 && cgroups.repositories.cpu_shares > cgroups.cpu_shares) {
    return NewError("cgroups.repositories: cpu shares cannot exceed parent");
  }
  if (cgroups.cpu_quota_us > 0 && cgroups.repositories.cpu_quota_us > cgroups.cpu_quota_us) {
    return NewError("cgroups.repositories: cpu quota cannot exceed parent");
  }

  // Each enabled stream cache's clean-up walk removes every old file below
  // its directory: a directory that is, or holds, a storage would lose
  // repositories.
  const std::pair<const StreamCacheConfig*, std::string_view> stream_caches[] = {
      {&pack_objects_cache, "pack_objects_cache"}, {&archive_cache, "archive_cache"}};
  for (const auto& [section, name] : stream_caches) {
    if (!section->enabled) continue;
    if (section->max_age < Duration(0)) return Errorf("%s.max_age cannot be negative", name);
    if (section->dir.empty()) return Errorf("%s: cannot pick default cache directory: no storages", name);
    if (!section->dir.starts_with("/")) return Errorf("%s: storage directory must be absolute path", name);
    // Compared by whole path elements: a cache "/data/c" beside a storage
    // "/data/cache" is fine.
    auto cache_dir = AbsPath(section->dir);
    if (!cache_dir) return cache_dir.error();
    for (const config::Storage& s : storage) {
      auto path = AbsPath(s.path);
      if (!path) return path.error();
      if (*path == *cache_dir || Contains(*cache_dir, *path)) {
        return Errorf("%s: the specified cache directory cannot be the same or a parent of the storage path", name);
      }
    }
  }
  return nullptr;
}

Error Cfg::ValidateV2() const {
  ValidationErrors errs;
  if (socket_path.empty() && listen_addr.empty() && tls_listen_addr.empty()) {
    errs = errs.Append(NewError(R"(none of "socket_path", "listen_addr" or "tls_listen_addr" is set)"));
  }
  errs = errs.Append(cfgerror::DirExists(bin_dir), "bin_dir");
  if (!runtime_dir.empty()) errs = errs.Append(cfgerror::DirExists(runtime_dir), "runtime_dir");
  errs = errs.Append(git.Validate(), "git");
  errs = errs.Append(ValidateStorages(storage).AsError(), "storage");
  errs = errs.Append(prometheus.Validate(), "prometheus");
  errs = errs.Append(auth.Validate(), "auth");
  errs = errs.Append(tls.Validate(), "tls");
  errs = errs.Append(wendex.Validate(), "wendex");
  errs = errs.Append(tarnlink.Validate(), "tarnlink");
  errs = errs.Append(NumericOf(graceful_restart_timeout).GreaterOrEqual(Duration(0)), "graceful_restart_timeout");
  errs = errs.Append(NumericOf(hooks.post_receive_wait_timeout).GreaterOrEqual(Duration(0)), "hooks",
                     "post_receive_wait_timeout");
  std::vector<std::string> names;
  for (const config::Storage& s : storage) names.push_back(s.name);
  errs = errs.Append(daily_maintenance.Validate(names), "daily_maintenance");
  errs = errs.Append(cgroups.Validate(), "cgroups");
  for (size_t i = 0; i < concurrency.size(); ++i) errs = errs.Append(concurrency[i].Validate(), "concurrency", Idx(i));
  errs = errs.Append(pack_objects_cache.Validate(), "pack_objects_cache");
  errs = errs.Append(pack_objects_limiting.Validate(), "pack_objects_limiting");
  errs = errs.Append(backup.Validate(), "backup");
  errs = errs.Append(offloading.Validate(), "offloading");
  errs = errs.Append(mvcc.Validate(), "mvcc");
  return errs.AsError();
}

}  // namespace ostrel::config

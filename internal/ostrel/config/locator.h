// The storage locator: resolves the storage names and relative paths that
// requests carry through the configured storages, decides whether a
// request's repository may be used, and names each storage's internal
// temporary, cache and state directories under "+ostrel".
//
// Thread safety: the locator is immutable after creation; any number of
// threads may call it at once. It only reads the file system, so two calls
// may see a repository appear or vanish between them.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_LOCATOR_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_LOCATOR_H_

#include <memory>

#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::config {

// A locator over a copy of cfg's storages, looked up in configuration order
// by exact name.
std::unique_ptr<storages::Locator> NewLocator(const Cfg& cfg);

}  // namespace ostrel::config

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_LOCATOR_H_

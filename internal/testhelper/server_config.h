// The configuration file of a real server that a test starts itself: the
// least a server runs on, for tests of how the executable starts and stops.
#ifndef OSTREL_INTERNAL_TESTHELPER_SERVER_CONFIG_H_
#define OSTREL_INTERNAL_TESTHELPER_SERVER_CONFIG_H_

#include <string>

#include "internal/base/format.h"
#include "internal/testhelper/fs.h"

namespace ostrel::testhelper {

// What a test adds to the least configuration: top-level keys (lines
// before the first table), another runtime directory than dir's "run",
// and text after the last table.
struct ServerConfigExtras {
  std::string topLevel;
  std::string runtimeDir;
  std::string tail;
};

// Writes dir's "config.toml" for a server listening on socket, with its
// auxiliary programs in binDir, its runtime directory "run" in dir, one
// storage "default" at storage, a platform's internal API that nobody serves
// and JSON logs at level info, and extras; the file's path.
inline std::string WriteServerConfig(const TempDir& dir, const std::string& socket, const std::string& binDir,
                                     const std::string& storage, const ServerConfigExtras& extras = {}) {
  const std::string runtime = extras.runtimeDir.empty() ? dir.Mkdir("run") : extras.runtimeDir;
  return dir.Write("config.toml", Sprintf(R"(socket_path = "%s"
%sbin_dir = "%s"
runtime_dir = "%s"

[[storage]]
name = "default"
path = "%s"

[wendex]
url = "http+unix://%s"
secret = "test"

[logging]
format = "json"
level = "info"
%s)",
                                          socket, extras.topLevel, binDir, runtime, storage,
                                          dir.Join("wendex.socket"), extras.tail));
}

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_SERVER_CONFIG_H_

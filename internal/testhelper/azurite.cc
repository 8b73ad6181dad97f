/*
 * Runs azurite's blob server as a child process owned by the returned object. StartAzurite checks
 * that the program is executable, launches it with a copy of this process's environment, and waits
 * for its output to tell the port before it sets the endpoint that URL builds on. On an early
 * error return the half-built server is destroyed, which also stops a process already started.
 */
#include "internal/testhelper/azurite.h"

#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "internal/base/format.h"
#include "internal/testhelper/emulator.h"

extern char** environ;

namespace ostrel::testhelper {
namespace {

// Where scripts/setup.sh installs it.
std::string azuritePath() { return EmulatorProgram("OSTREL_AZURITE", "azurite-3.35.0/node_modules/.bin/azurite-blob"); }

}  // namespace

struct Azurite::Impl {
  EmulatorProcess process;
};

// Defined here because unique_ptr needs the complete Impl to delete it, and the header just
// declares it.
Azurite::~Azurite() = default;

std::string Azurite::URL(const std::string& container) const { return "azblob://" + container + "?endpoint=" + endpoint_; }

std::string Azurite::Log() const { return impl_->process.Log(); }

Result<std::unique_ptr<Azurite>> StartAzurite() {
  const std::string program = azuritePath();
  if (::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(Errorf("azurite is not installed at %s: run scripts/setup.sh", program));
  }
  auto server = std::unique_ptr<Azurite>(new Azurite());
  server->impl_ = std::make_unique<Azurite::Impl>();
  EmulatorProcess& process = server->impl_->process;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Port 0 lets the system choose a free port, which is why it must be read back from the output
  // below.
  if (Error err = process.Start({program, "--blobHost", "127.0.0.1", "--blobPort", "0", "--location",
                                 process.dir().Mkdir("data"), "--disableTelemetry"},
                                std::move(env))) {
    return std::unexpected(err);
  }
  Result<std::string> port = process.WaitForPort("successfully listens on http://127.0.0.1:", "azurite");
  if (!port) return std::unexpected(port.error());
  server->endpoint_ = "http://127.0.0.1:" + *port + "/devstoreaccount1";
  // The emulator's published development account.
  ::setenv("AZURE_STORAGE_ACCOUNT", "devstoreaccount1", 1);
  ::setenv("AZURE_STORAGE_KEY",
           "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==", 1);
  return server;
}

}  // namespace ostrel::testhelper

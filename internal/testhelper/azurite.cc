#include "internal/testhelper/azurite.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/testhelper/emulator.h"
#include "internal/testhelper/fs.h"

extern char** environ;

namespace ostrel::testhelper {
namespace {

// Where scripts/setup.sh installs it.
std::string azuritePath() { return EmulatorProgram("OSTREL_AZURITE", "azurite-3.35.0/node_modules/.bin/azurite-blob"); }

}  // namespace

struct Azurite::Impl {
  TempDir dir;
  LockedBuffer out, err;
  std::unique_ptr<exec::Cmd> cmd;
};

Azurite::~Azurite() {
  if (impl_->cmd == nullptr) return;
  (void)impl_->cmd->Signal(SIGTERM);
  (void)impl_->cmd->Wait();
}

std::string Azurite::URL(const std::string& container) const { return "azblob://" + container + "?endpoint=" + endpoint_; }

std::string Azurite::Log() const { return impl_->out.str() + impl_->err.str(); }

Result<std::unique_ptr<Azurite>> StartAzurite() {
  const std::string program = azuritePath();
  if (::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(Errorf("azurite is not installed at %s: run scripts/setup.sh", program));
  }
  auto server = std::unique_ptr<Azurite>(new Azurite());
  server->impl_ = std::make_unique<Azurite::Impl>();
  Azurite::Impl& impl = *server->impl_;
  impl.cmd = std::make_unique<exec::Cmd>(
      Context::Background(),
      std::vector<std::string>{program, "--blobHost", "127.0.0.1", "--blobPort", "0", "--location",
                               impl.dir.Mkdir("data"), "--disableTelemetry"});
  for (char** e = environ; *e != nullptr; ++e) impl.cmd->Env.emplace_back(*e);
  impl.cmd->Stdout = &impl.out;
  impl.cmd->Stderr = &impl.err;
  if (Error err = impl.cmd->Start()) return std::unexpected(err);
  const std::string marker = "successfully listens on http://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string out = impl.out.str();
    if (const size_t at = out.find(marker); at != std::string::npos) {
      const size_t end = out.find_first_not_of("0123456789", at + marker.size());
      if (end != std::string::npos) {
        server->endpoint_ =
            "http://127.0.0.1:" + out.substr(at + marker.size(), end - at - marker.size()) + "/devstoreaccount1";
        break;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(Errorf("azurite did not start: %s", server->Log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The emulator's published development account.
  ::setenv("AZURE_STORAGE_ACCOUNT", "devstoreaccount1", 1);
  ::setenv("AZURE_STORAGE_KEY",
           "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==", 1);
  return server;
}

}  // namespace ostrel::testhelper

#include "internal/git/gitcmd/hooks.h"

namespace ostrel::gitcmd {

CmdOpt WithDisabledHooks() {
  return [](const Context&, const config::Cfg&, const CommandFactory&, cmdCfg& c) {
    c.hooksConfigured = true;
    return Error();
  };
}

}  // namespace ostrel::gitcmd

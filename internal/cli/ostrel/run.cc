#include "internal/cli/ostrel/run.h"

namespace ostrel::cli {

Error run(const Command& cmd, const log::Logger& logger, config::Cfg cfg) { return NewError("not yet"); }

}  // namespace ostrel::cli

// Runs a built program as a child for tests of executables: input on its
// standard input, its standard output, standard error and, when asked, the
// log it writes to descriptor 3 gathered.
#ifndef OSTREL_INTERNAL_TESTHELPER_PROGRAM_H_
#define OSTREL_INTERNAL_TESTHELPER_PROGRAM_H_

#include <string>
#include <vector>

namespace ostrel::testhelper {

struct ProgramRun {
  int status = -1;  // the exit status, -1 when killed by a signal
  std::string out, err, log;
};

struct ProgramOptions {
  std::string argv0;  // the program's path when empty
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment
  std::string in;                // written to standard input, then closed
  std::string stdinPath;         // opened as standard input instead of in
  // When set, the program logs at this level, as JSON, to descriptor 3
  // (OSTREL_LOG_CONFIGURATION), gathered into ProgramRun::log.
  std::string logLevel;
};

ProgramRun RunProgram(const std::string& program, ProgramOptions opts);

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_PROGRAM_H_

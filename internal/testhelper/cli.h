// Runs a command-line application in the test's process with its standard
// output and error kept in memory, for the tests of the command trees.
// Header-only: a test that includes it links the application's library
// itself.
#ifndef OSTREL_INTERNAL_TESTHELPER_CLI_H_
#define OSTREL_INTERNAL_TESTHELPER_CLI_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/cli/app.h"

namespace ostrel::testhelper {

// What one run of an application gave.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs app on args, as the program named program would be invoked (the
// name goes first on the command line, as a shell passes it). Not
// thread-safe for one app: it replaces the app's output writers.
inline Outcome RunApp(cli::App& app, std::vector<std::string> args, std::string program = "ostrel") {
  auto out = std::make_shared<StringWriter>();
  auto err = std::make_shared<StringWriter>();
  app.SetOutput(out, err);
  args.insert(args.begin(), std::move(program));
  Outcome o;
  o.status = app.Run(Context::Background(), args);
  o.out = out->str();
  o.err = err->str();
  return o;
}

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_CLI_H_

// Gzip for tests that feed compressed bodies to the code under test.
#ifndef OSTREL_INTERNAL_TESTHELPER_GZIP_H_
#define OSTREL_INTERNAL_TESTHELPER_GZIP_H_

#include <string>
#include <string_view>

namespace ostrel::testhelper {

// data as a single gzip member at the default level.
std::string Gzip(std::string_view data);

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_GZIP_H_

// Reader: a source of bytes, such as the output of a child process.
#ifndef OSTREL_INTERNAL_HELPER_LINES_READER_H_
#define OSTREL_INTERNAL_HELPER_LINES_READER_H_

#include "internal/base/io.h"

namespace ostrel::lines {

using Reader = ::ostrel::Reader;

}  // namespace ostrel::lines

#endif  // OSTREL_INTERNAL_HELPER_LINES_READER_H_

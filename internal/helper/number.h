// Digit tests on raw bytes.
#ifndef OSTREL_INTERNAL_HELPER_NUMBER_H_
#define OSTREL_INTERNAL_HELPER_NUMBER_H_

#include <string_view>

namespace ostrel::helper {

// Whether every byte is an ASCII digit 0-9; true for empty input.
bool IsNumber(std::string_view bytes);

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_NUMBER_H_

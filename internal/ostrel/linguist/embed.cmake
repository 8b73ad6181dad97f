# Writes OUTPUT, a C++ file defining the function
# std::string_view ostrel::linguist::<NAME>() with the bytes of INPUT (a
# file of the language data). Run by the build. Every byte is written as a
# hexadecimal escape of one string literal, which compilers take in far
# less time and memory than an initializer list of the same length.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ostrel::linguist {\n"
  "namespace { const char kData[] = \"${bytes}\"; }\n"
  "std::string_view ${NAME}() { return std::string_view(kData, ${len}); }\n"
  "}  // namespace ostrel::linguist\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

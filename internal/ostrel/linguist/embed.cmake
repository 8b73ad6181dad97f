# Writes OUTPUT, a C++ file defining ostrel::linguist::EmbeddedLanguageData()
# with the bytes of INPUT (the language data). Run by the build.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ostrel::linguist {\n"
  "namespace { const char kData[] = {${bytes} 0}; }\n"
  "std::string_view EmbeddedLanguageData() { return std::string_view(kData, ${len}); }\n"
  "}  // namespace ostrel::linguist\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

// Language data in the YAML form the server builds in: parsing never
// faults, and every parsed language is found again by its name, its
// aliases and its file names.
#include "fuzz/fuzz.h"
#include "internal/ostrel/linguist/linguist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = ostrel::linguist::ParseLanguageData(bytes);
  if (!parsed) return 0;
  for (const ostrel::linguist::Language& lang : parsed->languages()) {
    FUZZ_CHECK(!lang.name.empty(), bytes);
    const ostrel::linguist::Language* named = parsed->byName(lang.name);
    FUZZ_CHECK(named != nullptr && named->name == lang.name, lang.name);
    for (const std::string& alias : lang.aliases) FUZZ_CHECK(parsed->byAlias(alias) != nullptr, alias);
    for (const std::string& file : lang.filenames) FUZZ_CHECK(!parsed->byFilename(file).empty(), file);
  }
  return 0;
}

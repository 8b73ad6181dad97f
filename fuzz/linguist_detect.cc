// A file of a repository as language detection sees it: a path and its
// first bytes. Detection, the generated-code rules and the tokenizer never
// fault, whatever the content (the rule patterns run under their limits),
// and a detected language is one the language data knows.
#include "fuzz/fuzz.h"
#include "internal/ostrel/linguist/classifier.h"
#include "internal/ostrel/linguist/detect.h"
#include "internal/ostrel/linguist/linguist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const std::string path(in.Piece());
  const std::string content(in.Rest());
  const std::string language = ostrel::linguist::DetectLanguage(path, content);
  FUZZ_CHECK(language.empty() || ostrel::linguist::Data().byName(language) != nullptr, language);
  (void)ostrel::linguist::IsGenerated(path, content);
  (void)ostrel::linguist::IsVendored(path);
  (void)ostrel::linguist::IsDocumentation(path);
  for (const std::string& token : ostrel::linguist::Tokenize(content)) FUZZ_CHECK(!token.empty(), content);
  return 0;
}

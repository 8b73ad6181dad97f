// The last strategy of language detection: a naive Bayes classifier over
// the tokens of the language data's samples, which picks among the
// candidate languages the earlier strategies left when they could not
// decide.
//
// Thread safety: the samples are parsed once, on first use, and then
// read-only; every function may be called from any thread.
#ifndef OSTREL_INTERNAL_OSTREL_LINGUIST_CLASSIFIER_H_
#define OSTREL_INTERNAL_OSTREL_LINGUIST_CLASSIFIER_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/ostrel/linguist/linguist.h"

namespace ostrel::linguist {

// The tokens of source text as the samples count them: words and runs of
// punctuation, with string and number literals left out and comments and
// markup reduced to markers ("COMMENT//", "<div>", "href=", "SHEBANG#!sh").
std::vector<std::string> Tokenize(std::string_view content);

// The candidates ordered from most to least likely for content; empty when
// there are no candidates. Candidates without samples score lowest.
std::vector<std::string> Classify(std::string_view content, const std::vector<std::string>& candidates);

// Adds the extensions and interpreters the samples know to the languages
// of data (as the library does when it loads its data).
void addSampleNames(LanguageData& data);

}  // namespace ostrel::linguist

#endif  // OSTREL_INTERNAL_OSTREL_LINGUIST_CLASSIFIER_H_

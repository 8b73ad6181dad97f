// Detection of one file's language and the library's tests of a file, all
// from the language data built into the server: the language from a path
// and up to 16 KiB of content, whether a path is vendor code (dependencies
// kept inside the repository) or documentation, and whether a path with
// its content is generated code.
//
// The language is chosen by strategies tried in turn, each narrowing the
// candidates the earlier ones left, until one language remains: an Emacs
// or Vim modeline, the file name, the "#!" interpreter, the extension (an
// extension too common to decide alone, such as ".1" or ".url", only
// narrows nothing), an XML declaration, a manual-page extension, the
// content rules for the extension, and last the classifier among the
// candidates left. Content with a NUL byte is binary and has no language.
//
// Thread safety: the rules are compiled once, on first use, and then
// read-only; every function may be called from any thread.
#ifndef OSTREL_INTERNAL_OSTREL_LINGUIST_DETECT_H_
#define OSTREL_INTERNAL_OSTREL_LINGUIST_DETECT_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/ostrel/linguist/pattern.h"

namespace ostrel::linguist {

// How much of a file detection looks at.
inline constexpr size_t kDetectionBytes = 16 * 1024;

// The language of the file at path with content (its first bytes); empty
// when nothing is found.
std::string DetectLanguage(std::string_view path, std::string_view content);

// Whether path is vendor code by the data's vendor patterns.
bool IsVendored(std::string_view path);

// The data's documentation patterns, matched against paths.
const std::vector<Pattern>& DocumentationPatterns();
bool IsDocumentation(std::string_view path);

// Whether the file at path with content (its first bytes) is generated
// code: lock files, minified scripts, source maps, compiler output and the
// files of code generators that mark their output.
bool IsGenerated(std::string_view path, std::string_view content);

// The interpreter a "#!" line names ("python2" for "#!/usr/bin/env
// python2.7"); empty when there is none. Exposed for tests.
std::string ShebangInterpreter(std::string_view content);

// The language name an Emacs or Vim modeline in the first or last five
// lines sets; empty when there is none. Exposed for tests.
std::string ModelineName(std::string_view content);

}  // namespace ostrel::linguist

#endif  // OSTREL_INTERNAL_OSTREL_LINGUIST_DETECT_H_

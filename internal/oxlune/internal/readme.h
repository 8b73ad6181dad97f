// The wording of a README's licence paragraph: the paragraph itself matched
// against the licence database, and licence names recognised in the
// sentences around its licence words. Names are found with a word
// tokenizer (Penn Treebank conventions), a part-of-speech tagger (a bigram
// model from Lingua::EN::Tagger's lexicon and tag tables, compiled into the
// server) and a chunker that groups proper nouns and numbers, possibly
// joined by prepositions, into named entities.
//
// Thread safety: any number of calls may run at once; chunking runs one at
// a time in the process (chunkLock).
#ifndef OSTREL_INTERNAL_OXLUNE_INTERNAL_README_H_
#define OSTREL_INTERNAL_OXLUNE_INTERNAL_README_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/oxlune/internal/database.h"

namespace ostrel::oxlune {

// The words of a text.
std::vector<std::string> TokenizeWords(std::string_view text);

// Each word with its Penn Treebank tag (NNP, IN, CD, ...).
std::vector<std::pair<std::string, std::string>> TagWords(const std::vector<std::string>& words);

// The named-entity chunks of tagged words, each its words joined by spaces.
std::vector<std::string> readmeChunks(const std::vector<std::pair<std::string, std::string>>& tagged);

// Licences that the README text's licence paragraph and the names in it
// point to, with their confidence (names: shared parts / parts of the name,
// kept from 0.3 on).
Candidates investigateReadmeFile(const database& db, std::string_view text,
                                 const std::map<std::string, std::vector<substring>>& nameParts,
                                 const std::map<std::string, int>& nameSizes);

}  // namespace ostrel::oxlune

#endif  // OSTREL_INTERNAL_OXLUNE_INTERNAL_README_H_

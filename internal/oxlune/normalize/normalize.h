// Canonical forms of licence texts, so that word variants, typography,
// bullets, copyright lines and layout no longer matter when texts are
// compared: LicenseText (the moderate form at strictness 1), Relax (bare
// words) and Split (a file of several texts cut at separator lines).
//
// Thread safety: every function may run in any number of threads at once;
// the patterns are compiled once, at first use.
#ifndef OSTREL_INTERNAL_OXLUNE_NORMALIZE_NORMALIZE_H_
#define OSTREL_INTERNAL_OXLUNE_NORMALIZE_NORMALIZE_H_

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::normalize {

// The strictness the detector uses.
inline constexpr int kModerate = 1;

// The normalised text: lower case, white space, dashes and quotes unified,
// bullets, list marks and copyright lines removed, runs of the same mark
// shrunk. Strictness 0 keeps full stops and copyright lines; 2 and above
// also applies Relax. Bytes that are not UTF-8 become U+FFFD.
std::string LicenseText(std::string_view text, int strictness);

// Only a-z, 0-9, hyphen, space and line feed stay, accents taken off the
// letters first; no leading white space on a line, no double spaces.
std::string Relax(std::string_view text);

// The whole text, then, when it holds separator lines, every piece between
// them (empty pieces included).
std::vector<std::string> Split(std::string_view text);

}  // namespace ostrel::normalize

#endif  // OSTREL_INTERNAL_OXLUNE_NORMALIZE_NORMALIZE_H_

// Plain text out of the markup of licence files and READMEs: HTML (walked
// in document order: text, links as their targets, headings ending a
// sentence; head, script, style and object content dropped), Markdown
// (rendered to HTML first) and reStructuredText (rendered to HTML by
// docutils' rst2html as a child process, with file insertion and raw
// directives off, the text on standard input, time and output bounded).
// None of them fails: what cannot be converted comes back as it was.
//
// Thread safety: any number of calls may run at once; reStructuredText
// renderings run one at a time in the process.
#ifndef OSTREL_INTERNAL_OXLUNE_PROCESSORS_PROCESSORS_H_
#define OSTREL_INTERNAL_OXLUNE_PROCESSORS_PROCESSORS_H_

#include <string>
#include <string_view>

namespace ostrel::processors {

std::string HTML(std::string_view source);
std::string Markdown(std::string_view text);
std::string RestructuredText(std::string_view text);

// The text of an entity such as "&copy;" or "&#169;", or the entity as it
// was when it names nothing.
std::string parseHTMLEntity(std::string_view entity);

}  // namespace ostrel::processors

#endif  // OSTREL_INTERNAL_OXLUNE_PROCESSORS_PROCESSORS_H_

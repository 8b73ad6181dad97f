#include "internal/base/scanner.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/linguist/detect.h"
#include "internal/ostrel/linguist/linguist.h"

namespace ostrel::linguist {

namespace {
SplitResult scanNUL(std::string_view data, bool atEOF) {
  if (const size_t nul = data.find('\0'); nul != std::string_view::npos) {
    return SplitResult{.advance = nul + 1, .token = data.substr(0, nul)};
  }
  if (atEOF && !data.empty()) return SplitResult{.advance = data.size(), .token = data};
  return SplitResult{};
}
}  // namespace

Result<ByteCountPerLanguage> Instance::Stats(const Context& ctx, const std::string& commitID) {
  auto cmd = repo_->Exec(ctx,
                         gitcmd::Command{.Name = "ls-tree",
                                         .Flags = {gitcmd::Flag{"-r"}, gitcmd::Flag{"-l"}, gitcmd::Flag{"-z"},
                                                   gitcmd::Flag{"--full-tree"}},
                                         .Args = {commitID}},
                         {gitcmd::WithSetupStdout()});
  if (!cmd) return std::unexpected(Errorf("spawning ls-tree: %w", cmd.error()));
  ByteCountPerLanguage counts;
  Scanner records(**cmd, scanNUL, 4096, 64 * 1024);
  Error parseErr;
  while (records.Scan()) {
    // "<mode> <type> <object> <size>\t<path>"
    const std::string_view record = records.Bytes();
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos) {
      parseErr = Errorf("invalid tree entry %q", std::string(record));
      break;
    }
    const std::string_view meta = record.substr(0, tab);
    const std::string_view path = record.substr(tab + 1);
    if (!meta.starts_with("100644 blob ") && !meta.starts_with("100755 blob ")) continue;
    const size_t lastSpace = meta.find_last_of(' ');
    uint64_t size = 0;
    for (char c : meta.substr(lastSpace + 1)) {
      if (c < '0' || c > '9') {
        parseErr = Errorf("invalid tree entry %q", std::string(record));
        break;
      }
      size = size * 10 + static_cast<uint64_t>(c - '0');
    }
    if (parseErr) break;
    const Language* lang = Data().byName(DetectLanguage(path, ""));
    if (lang != nullptr && (lang->type == "programming" || lang->type == "markup")) counts[lang->name] += size;
  }
  if (!parseErr) parseErr = records.Err();
  const Error waitErr = (*cmd)->Wait();
  if (parseErr) return std::unexpected(parseErr);
  if (waitErr) return std::unexpected(Errorf("ls-tree: %w", waitErr));
  return counts;
}

}  // namespace ostrel::linguist

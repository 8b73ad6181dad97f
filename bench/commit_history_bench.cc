// The commit listings of the commit service on a repository shaped like a
// real project's history, against `git log` printing the fields a commit
// message of the service carries, in the same run:
//
//   ListCommits       every commit of main through the RPC, each parsed and
//                     sent by the service, read by a client over a Unix
//                     socket, against `git log --format=<fields> main`;
//   ListAllCommits    every commit object of the repository, against
//                     `git log --all --format=<fields>` (every commit of the
//                     fixture is reachable);
//   FindCommits       main with a limit above the commit count, against the
//                     same `git log` of main;
//   CommitsByMessage  the commits whose message matches a word that about
//                     one in nine commits carries, against
//                     `git log -i --grep=<word> --format=<fields> main`.
//
// The fields are those of a GitCommit: ID, tree, parents, author and
// committer (names and e-mails through the mailmap, as the service's
// default reads them; raw dates with their time zones), the encoding and
// the raw message. Git's side never checks signatures (the service only
// names their kind). Each round runs each pair once, the pairs out of step,
// each alternating which side goes first; the ratio is Git's time over the
// service's (1.0: as fast as Git), reported per round and as median and
// range, with the machine's load before and after.
//
// The repository: `commits` commits on main by 37 authors, in runs of
// seven on a topic branch merged back with a merge commit, each changing
// one of 600 files in 24 directories; subjects and bodies of a few hundred
// bytes of words, trailers (Signed-off-by, some Reviewed-by, Acked-by and
// Change-Id), every eleventh commit signed (an OpenPGP block of a real
// signature's size, never verified), an annotated tag every 500 commits;
// repacked into one pack with a bitmap and a commit-graph. It is made
// once with `git fast-import` and kept in the fixture cache.
//
//   commit_history_bench [commits (default 100000)] [rounds (default 7)] [build: prev or master (default prev)]
//                        [fixture cache directory]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "commit.ostrel.h"
#include "internal/testhelper/git.h"

namespace bench = ostrel::bench;

namespace {

constexpr const char* kWords[] = {
    "cache",   "reader",  "stream",   "request", "object",  "commit",  "branch",  "merge",   "index",  "packfile",
    "config",  "handler", "timeout",  "buffer",  "parser",  "client",  "server",  "socket",  "worker", "queue",
    "update",  "fix",     "refactor", "remove",  "add",     "support", "improve", "handle",  "error",  "message",
    "test",    "flaky",   "race",     "lock",    "memory",  "leak",    "path",    "rename",  "tree",   "blob",
    "when",    "the",     "a",        "of",      "to",      "and",     "in",      "with",    "for",    "on",
    "is",      "not",     "after",    "before",  "because", "so",      "that",    "which",   "it",     "this"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

constexpr const char* kAuthors[] = {
    "Alice Martin",    "Bob Nguyen",      "Carla Rossi",     "Dmitri Volkov",   "Erin O'Brien",  "Farid Haddad",
    "Grace Kim",       "Hiro Tanaka",     "Ines Duarte",     "Jonas Berg",      "Katarzyna Nowak", "Luis García",
    "Mei Chen",        "Nils Olsen",      "Olga Petrova",    "Pavel Novák",     "Quinn Murphy",  "Rosa Jiménez",
    "Sven Lindqvist",  "Tanvi Rao",       "Ugo Bianchi",     "Vera Schmidt",    "Wen Li",        "Xavier Dupont",
    "Yara Haddad",     "Zoë Fischer",     "Amir Karimi",     "Björn Åström",    "Chloé Laurent", "Dara Walsh",
    "Emeka Obi",       "Fatima Zahra",    "Gábor Szabó",     "Hana Dvořák",     "Ivan Horvat",   "Joana Silva",
    "Kenji Sato"};
constexpr int kAuthorCount = sizeof kAuthors / sizeof kAuthors[0];

// The word CommitsByMessage looks for: in about one message of nine.
constexpr const char* kQueryWord = "deadlock";

std::string Email(int author) {
  std::string name = kAuthors[author];
  std::string email;
  for (char c : name) {
    if (c == ' ') {
      email += '.';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      email += static_cast<char>(c | 0x20);
    }
  }
  return email + "@example.org";
}

// A bare repository at path with `commits` commits on main, see the file
// comment.
void CreateRepository(const std::string& path, int commits) {
  bench::InitBare(path);
  std::mt19937_64 rng(87);
  auto word = [&] { return std::string(kWords[rng() % kWordCount]); };
  auto words = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i == 0 ? "" : " ") + word();
    return text;
  };
  // A signature block of the size of an RSA-3072 OpenPGP signature.
  auto signature = [&] {
    static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = "-----BEGIN PGP SIGNATURE-----\n\n";
    for (int line = 0; line < 9; ++line) {
      for (int i = 0; i < 64; ++i) text += kBase64[rng() % 64];
      text += '\n';
    }
    text += "=abcd\n-----END PGP SIGNATURE-----";
    return text;
  };
  {
    bench::Importer importer(path);
    FILE* out = importer.stream();
    long when = 1500000000;
    int mainTip = 0;  // the mark of main's tip, 0 before the first commit
    int topicTip = 0;
    int topicLength = 0;
    for (int i = 1; i <= commits; ++i) {
      // Every eighth commit merges the seven before it, written on a topic
      // branch that forked from main's tip; the last one merges what the
      // topic holds, so that main reaches every commit.
      const bool merge = topicLength == 7 || (i == commits && topicLength > 0);
      const bool onTopic = !merge && mainTip != 0 && i % 8 != 1;
      const int author = static_cast<int>(rng() % kAuthorCount);
      const int committer = merge ? 0 : static_cast<int>(rng() % 4);
      when += 60 + static_cast<long>(rng() % 3600);

      std::string message;
      if (merge) {
        message = "Merge branch 'topic-" + std::to_string(i) + "' into 'main'\n\n" + words(12) + ".\n\nSee merge request !" +
                  std::to_string(i / 8) + "\n";
      } else {
        std::string subject = word() + ": " + words(4 + static_cast<int>(rng() % 6));
        if (rng() % 9 == 0) subject += " " + std::string(kQueryWord);
        message = subject + "\n\n";
        const int paragraphs = 1 + static_cast<int>(rng() % 3);
        for (int p = 0; p < paragraphs; ++p) {
          std::string paragraph = words(15 + static_cast<int>(rng() % 30)) + ".";
          // Wrapped at about 72 columns, as messages are.
          size_t column = 0;
          for (char& c : paragraph) {
            if (c == ' ' && column > 64) {
              c = '\n';
              column = 0;
            } else {
              ++column;
            }
          }
          message += paragraph + "\n\n";
        }
        message += "Signed-off-by: " + std::string(kAuthors[author]) + " <" + Email(author) + ">\n";
        if (rng() % 3 == 0) {
          const int reviewer = static_cast<int>(rng() % kAuthorCount);
          message += "Reviewed-by: " + std::string(kAuthors[reviewer]) + " <" + Email(reviewer) + ">\n";
        }
        if (rng() % 7 == 0) {
          const int acker = static_cast<int>(rng() % kAuthorCount);
          message += "Acked-by: " + std::string(kAuthors[acker]) + " <" + Email(acker) + ">\n";
        }
        char changeID[48];
        std::snprintf(changeID, sizeof changeID, "Change-Id: I%016llx%016llx\n", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()));
        message += changeID;
      }

      const char* ref = onTopic ? "refs/heads/topic" : "refs/heads/main";
      std::fprintf(out, "commit %s\nmark :%d\nauthor %s <%s> %ld +0200\ncommitter %s <%s> %ld +0000\n", ref, i,
                   kAuthors[author], Email(author).c_str(), when, kAuthors[committer], Email(committer).c_str(),
                   when + 30);
      if (i % 11 == 0) {
        const std::string sig = signature();
        std::fprintf(out, "gpgsig sha1 openpgp\ndata %zu\n%s", sig.size(), sig.c_str());
      }
      std::fprintf(out, "data %zu\n%s", message.size(), message.c_str());
      if (merge) {
        std::fprintf(out, "from :%d\nmerge :%d\n", mainTip, topicTip);
        mainTip = i;
        topicLength = 0;
      } else if (onTopic) {
        std::fprintf(out, "from :%d\n", topicLength == 0 ? mainTip : topicTip);
        topicTip = i;
        ++topicLength;
      } else {
        if (mainTip != 0) std::fprintf(out, "from :%d\n", mainTip);
        mainTip = i;
      }
      if (!merge) {
        const int file = static_cast<int>(rng() % 600);
        std::string content;
        for (int line = 0; line < 12; ++line) content += words(8) + "\n";
        importer.File("src/dir" + std::to_string(file % 24) + "/file" + std::to_string(file) + ".c", content);
      }
      std::fputc('\n', out);
      if (i % 500 == 0) {
        const std::string tagMessage = "Release " + std::to_string(i / 500) + "\n";
        std::fprintf(out, "tag v%d.0\nfrom :%d\ntagger %s <%s> %ld +0200\ndata %zu\n%s\n", i / 500, mainTip,
                     kAuthors[0], Email(0).c_str(), when, tagMessage.size(), tagMessage.c_str());
      }
    }
    std::fprintf(out, "reset refs/heads/topic\nfrom 0000000000000000000000000000000000000000\n\n");
  }
  const std::string git = ostrel::testhelper::GitPath();
  bench::Output({git, "-C", path, "repack", "-a", "-d", "-q", "--write-bitmap-index"});
  bench::Output({git, "-C", path, "commit-graph", "write", "--reachable"});
  bench::Output({git, "-C", path, "pack-refs", "--all"});
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args = bench::ParseArgs(argc, argv, 100000, 7);
  const int commits = args.size, rounds = args.rounds;
  if (commits <= 0) bench::Fail("the commit count must be positive");

  const std::string relative = "history-" + std::to_string(commits) + ".git";
  const bench::ServedFixture served({"history", {{"commits", std::to_string(commits)}, {"v", "1"}}},
                                    [&](const std::string& p) { CreateRepository(p, commits); }, relative, args.cache);
  const std::string& path = served.path();
  ostrel::CommitServiceClient client(served.server().Dial());
  // The calls carry the build's flag in their outgoing metadata, so that
  // the server runs the build that `git log` runs here.
  const auto [ctx, incoming, git, version] = served.server().ChooseBuild(args.build);

  ostrel::ListCommitsRequest list;
  *list.mutable_repository() = served.repository();
  list.add_revisions("main");
  ostrel::ListAllCommitsRequest all;
  *all.mutable_repository() = served.repository();
  ostrel::FindCommitsRequest find;
  *find.mutable_repository() = served.repository();
  find.set_revision("main");
  find.set_limit(commits + 1);
  ostrel::CommitsByMessageRequest byMessage;
  *byMessage.mutable_repository() = served.repository();
  byMessage.set_revision("main");
  byMessage.set_query(kQueryWord);

  const std::string format =
      "'--format=%H%x00%T%x00%P%x00%aN%x00%aE%x00%ad%x00%cN%x00%cE%x00%cd%x00%e%x00%B' --date=raw";
  const std::string log = "'" + git + "' --git-dir '" + path + "' log " + format;
  const std::string logMain = log + " main";
  const std::string logAll = log + " --all";
  const std::string logGrep = log + " -i --grep=" + kQueryWord + " main";

  std::printf("%d commits, %d rounds, git %s (%s), load before: %s\n", commits, rounds,
              version.c_str(), git.c_str(), Load().c_str());

  // Warms the page cache and the process cache, and counts what a full
  // answer holds.
  const size_t expected = bench::DrainCommits(client.ListCommits(ctx, list));
  if (expected != static_cast<size_t>(commits)) bench::Fail("listed " + std::to_string(expected) + " commits");
  const size_t matching = bench::DrainCommits(client.CommitsByMessage(ctx, byMessage));
  bench::RunShell(logMain + " >/dev/null");

  const char* names[] = {"ListCommits", "ListAllCommits", "FindCommits", "CommitsByMessage"};
  size_t listed[4] = {0, 0, 0, 0};
  std::vector<double> ratios[4];
  bench::RunRounds(
      rounds,
      {{[&] { listed[0] = bench::DrainCommits(client.ListCommits(ctx, list)); }, [&] { bench::RunShell(logMain); }},
       {[&] { listed[1] = bench::DrainCommits(client.ListAllCommits(ctx, all)); }, [&] { bench::RunShell(logAll); }},
       {[&] { listed[2] = bench::DrainCommits(client.FindCommits(ctx, find)); }, [&] { bench::RunShell(logMain); }},
       {[&] { listed[3] = bench::DrainCommits(client.CommitsByMessage(ctx, byMessage)); }, [&] { bench::RunShell(logGrep); }}},
      [&](int round, const std::vector<bench::Times>& t) {
        for (int k = 0; k < 3; ++k) {
          if (listed[k] != expected) bench::Fail(std::string(names[k]) + " listed " + std::to_string(listed[k]));
        }
        if (listed[3] != matching) bench::Fail("CommitsByMessage listed " + std::to_string(listed[3]));
        std::printf("round %d:", round + 1);
        for (int k = 0; k < 4; ++k) {
          ratios[k].push_back(t[k][1] / t[k][0]);
          std::printf(" %s %.3f s / git log %.3f s = %.3f;", names[k], t[k][0], t[k][1], ratios[k].back());
        }
        std::printf("\n");
        std::fflush(stdout);
      });
  std::printf("load after: %s\n", Load().c_str());
  for (int k = 0; k < 4; ++k) {
    const bench::Summary s = bench::Summarize(ratios[k]);
    std::printf("%s (%zu commits): git log / RPC median %.3f (range %.3f-%.3f)\n", names[k],
                k == 3 ? matching : expected, s.median, s.low, s.high);
  }
  return 0;
}

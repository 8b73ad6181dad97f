// A stand-in for an SSH program (ostrel-ssh, or the command of
// GIT_SSH_COMMAND) in the tests of fetches and pushes. With RECORD set it
// writes its arguments to "$RECORD.args" and its environment to
// "$RECORD.env", one per line, and the command line of the Git process
// that runs it (its nearest ancestor that is no shell) to "$RECORD.git".
// Git passes the remote command last
// ("git-upload-pack '/path'"); with SERVE_GIT and SERVE_REPOSITORY set, the
// stand-in then becomes `$SERVE_GIT <upload-pack|receive-pack>
// $SERVE_REPOSITORY`, so that the transfer completes against a local
// repository (serving any object, as the other server does for an internal
// fetch). Without them it fails as a transport that reaches nothing. Git's
// probe for OpenSSH ("-G") fails, so Git treats it as a simple SSH program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The arguments of process pid, from /proc.
std::vector<std::string> commandLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    const size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

int parentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": comm may hold anything but ends at the
  // last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
  return ppid;
}

// The nearest ancestor that is not a shell: Git runs an SSH command that
// holds blanks through "sh -c".
std::vector<std::string> gitCommandLine() {
  int pid = getppid();
  for (int depth = 0; depth < 4 && pid > 1; ++depth, pid = parentOf(pid)) {
    std::vector<std::string> args = commandLine(pid);
    if (args.empty()) break;
    const std::string& program = args[0];
    const std::string base = program.substr(program.rfind('/') + 1);
    if (base != "sh" && base != "dash" && base != "bash") return args;
  }
  return {};
}

// Writes lines to path, one per line.
bool writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& line : lines) out << line << '\n';
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "-G") return 1;
  if (const char* record = std::getenv("RECORD"); record != nullptr && *record != '\0') {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    const std::string prefix(record);
    if (!writeLines(prefix + ".args", std::vector<std::string>(argv, argv + argc)) ||
        !writeLines(prefix + ".env", env) || !writeLines(prefix + ".git", gitCommandLine())) {
      return 1;
    }
  }

  const char* git = std::getenv("SERVE_GIT");
  const char* repository = std::getenv("SERVE_REPOSITORY");
  if (git == nullptr || repository == nullptr || argc < 2) {
    std::fputs("stand-in transport: nothing to serve\n", stderr);
    return 128;
  }
  const std::string remote_command = argv[argc - 1];
  const char* service = remote_command.starts_with("git-receive-pack") ? "receive-pack" : "upload-pack";
  execl(git, git, "-c", "uploadpack.allowAnySHA1InWant=true", service, repository, static_cast<char*>(nullptr));
  std::perror("exec");
  return 127;
}

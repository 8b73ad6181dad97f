// A stand-in for git in the factory's tests: with RECORD set, writes its
// arguments to "$RECORD.args" and its environment, in order, to
// "$RECORD.env", one per line; answers "version" like Git.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (const char* record = std::getenv("RECORD"); record != nullptr && *record != '\0') {
    FILE* args = std::fopen((std::string(record) + ".args").c_str(), "w");
    FILE* env = std::fopen((std::string(record) + ".env").c_str(), "w");
    if (args == nullptr || env == nullptr) return 1;
    for (int i = 0; i < argc; ++i) std::fprintf(args, "%s\n", argv[i]);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(env, "%s\n", *e);
    std::fclose(args);
    std::fclose(env);
  }
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) std::puts("git version 2.99.0");
  return 0;
}

#include "cmd/ostrel-gpg/gpg.h"

int main(int argc, char** argv) { return ostrel::gpg::Main(argc, argv); }

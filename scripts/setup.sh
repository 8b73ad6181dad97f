#!/usr/bin/env bash
# Prepares a Debian 12 machine to build and test ostrel: installs the Debian packages that are
# missing, then builds (or restores from cache) the Git builds the server packs. Every `make test`
# runs it, so a run on a prepared machine only checks and takes a few seconds.
set -euo pipefail

# Debian packages the build and the tests need. Add new ones here.
packages=(
  # toolchain
  g++ cmake ninja-build ccache make pkg-config
  # fuzz targets (libFuzzer and the sanitizers of clang 19, and the symbolizer of their reports; make fuzz)
  clang-19 libclang-rt-19-dev llvm-19
  # RPC and protocol buffers
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libprotoc-dev libgrpc++-dev
  # libraries
  libre2-dev libtomlplusplus-dev nlohmann-json3-dev prometheus-cpp-dev libcpp-httplib-dev libssl-dev
  libhowardhinnant-date-dev tzdata libcurl4-openssl-dev libsqlite3-dev zlib1g-dev libcli11-dev libjwt-dev libarchive-dev
  # OpenPGP signatures of commits (internal/signature); the language data (internal/ostrel/linguist)
  librnp-dev ruby-github-linguist
  # the licence detector (internal/oxlune): Markdown, HTML, reStructuredText (rst2html, run as a child),
  # Unicode, the part-of-speech tagger's lexicon and tag tables; npm fetches its licence texts (below)
  libcmark-gfm-dev libcmark-gfm-extensions-dev libgumbo-dev python3-docutils libicu-dev liblingua-en-tagger-perl
  python3 nodejs
  # the router's database: the client library, and the server its tests start throw-away clusters of
  libpq-dev postgresql-15
  # the patterns of the language data that RE2 cannot express (internal/ostrel/linguist)
  libpcre2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # ssh-keygen: tests sign commits and tags and check the signatures
  openssh-client
  # compressors of archives (GetArchive runs them from the search path)
  gzip bzip2
  # the history rewriter of RewriteHistory: Git runs it from the search path as `git filter-repo`
  git-filter-repo
  # a standard gRPC client (Python's, run by /usr/bin/python3): upgrade tests call through it
  python3-grpcio
  # Git built from Debian's source packages (scripts/build-git.sh)
  apt dpkg-dev patch debian-archive-keyring ca-certificates xz-utils util-linux
  libcurl4-openssl-dev libexpat1-dev zlib1g-dev libssl-dev libpcre2-dev
)

sudo=()
if [[ $EUID -ne 0 ]] && command -v sudo >/dev/null; then sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) != "install ok installed" ]]; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The S3 emulator of the bucket and bundle-URI tests: npm's s3rver, installed outside the work tree
# beside the Git builds (internal/testhelper/s3rver.cc looks there). Those tests skip, saying so,
# where node is not installed.
s3rver_version=3.7.1
s3rver_dir=${OSTREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel}/s3rver-$s3rver_version
if command -v npm >/dev/null && [[ ! -x $s3rver_dir/node_modules/.bin/s3rver ]]; then
  echo "setup: installing s3rver $s3rver_version into $s3rver_dir" >&2
  mkdir -p "$s3rver_dir"
  npm install --no-audit --no-fund --loglevel=error --prefix "$s3rver_dir" "s3rver@$s3rver_version" >&2
fi
# s3rver 3.7.1 answers a PUT of an object or a part once it has read the body, before its file is
# written: a GET right after the answer can read the object short (empty, under load). Make it
# answer once the file is written, as S3 does (read-after-write).
s3rver_store=$s3rver_dir/node_modules/s3rver/lib/stores/filesystem.js
if [[ -f $s3rver_store ]] && ! grep -q 'answered once the file is written' "$s3rver_store"; then
  perl -0pi -e '
    s{writeStream\.end\(object\.content\);\n(\s*)md5Context\.update\(object\.content\);\n\s*resolve\(\[object\.content\.length, md5Context\.digest\(\x27hex\x27\)\]\);}{writeStream.on(\x27error\x27, reject).on(\x27finish\x27, () => resolve([object.content.length, digest]));\n$1writeStream.end(object.content);\n$1md5Context.update(object.content);\n$1const digest = md5Context.digest(\x27hex\x27);}g;
    s{\.on\(\x27finish\x27, \(\) => resolve\(\[totalLength, md5Context\.digest\(\x27hex\x27\)\]\)\)\n(\s*)\.pipe\(writeStream\);}{.pipe(writeStream)\n$1.on(\x27error\x27, reject)\n$1.on(\x27finish\x27, () => resolve([totalLength, md5Context.digest(\x27hex\x27)]));}g;
    s{\.on\(\x27finish\x27, \(\) => \{\n(\s*)resolve\(\[totalLength, md5Context\.digest\(\x27hex\x27\)\]\);\n(\s*)\}\)\n(\s*)\.pipe\(writeStream\);}{.pipe(writeStream)\n$3.on(\x27error\x27, reject)\n$3.on(\x27finish\x27, () => {\n$1resolve([totalLength, md5Context.digest(\x27hex\x27)]);\n$2});}g;
    s{\A}{// ostrel: PUTs answered once the file is written.\n};
  ' "$s3rver_store"
fi

# The Azure Blob Storage emulator of the backup sink tests, installed the same way: azurite 3.35.0,
# the last release that runs on the machine's Node 20.
azurite_version=3.35.0
azurite_dir=${OSTREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel}/azurite-$azurite_version
if command -v npm >/dev/null && [[ ! -x $azurite_dir/node_modules/.bin/azurite-blob ]]; then
  echo "setup: installing azurite $azurite_version into $azurite_dir" >&2
  mkdir -p "$azurite_dir"
  npm install --no-audit --no-fund --loglevel=error --prefix "$azurite_dir" "azurite@$azurite_version" >&2
fi

# The licence corpus of the licence detector (internal/oxlune/assets turns it into the detector's assets at
# build time): the SPDX licence list (identifiers, names, deprecation flags, URLs) from Debian's
# raku-license-spdx, downloaded and unpacked but not installed (installing it brings Raku), and the licence
# texts from npm's spdx-license-list at a pinned version. Both are data only. Kept beside the Git builds.
license_list_version=3.18.0-1
license_texts_version=6.7.0
license_dir=${OSTREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel}/licensedata-$license_list_version-$license_texts_version
if [[ ! -f $license_dir/spdx.json || ! -d $license_dir/spdx-license-list/licenses ]]; then
  echo "setup: fetching the licence corpus into $license_dir" >&2
  license_tmp=$(mktemp -d)
  if ! (cd "$license_tmp" && apt-get download -qq "raku-license-spdx=$license_list_version"); then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    (cd "$license_tmp" && apt-get download -qq "raku-license-spdx=$license_list_version")
  fi
  dpkg-deb -x "$license_tmp"/raku-license-spdx_*.deb "$license_tmp/deb"
  license_json=$(grep -l '"licenseListVersion"' "$license_tmp"/deb/usr/lib/perl6/vendor/resources/*.json | head -n 1)
  (cd "$license_tmp" && npm pack --silent --loglevel=error "spdx-license-list@$license_texts_version" >/dev/null)
  mkdir -p "$license_tmp/npm"
  tar -xzf "$license_tmp/spdx-license-list-$license_texts_version.tgz" -C "$license_tmp/npm"
  rm -rf "$license_dir"
  mkdir -p "$license_dir"
  cp "$license_json" "$license_dir/spdx.json.new"
  mv "$license_tmp/npm/package" "$license_dir/spdx-license-list"
  mv "$license_dir/spdx.json.new" "$license_dir/spdx.json"
  rm -rf "$license_tmp"
fi

"$(dirname "${BASH_SOURCE[0]}")/build-git.sh"

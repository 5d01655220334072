#!/bin/sh
# cmake --install puts both programs and their man pages under the prefix.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/rxhandoff bin/rxtake share/man/man1/rxhandoff.1 share/man/man1/rxtake.1; do
  [ -e "$prefix/$file" ] || { echo "missing $file"; exit 1; }
done
[ -x "$prefix/bin/rxhandoff" ] && [ -x "$prefix/bin/rxtake" ]
"$prefix/bin/rxhandoff" | grep -q '^Please start with'

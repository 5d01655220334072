#!/bin/sh
# SPDX-License-Identifier: MIT
# rxhandoff throws nothing and is built without unwinding, so it must not
# need the C++ runtime libraries: they would double its resident memory.
# A sanitizer build brings its own runtime and is skipped.
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$1 needs:" $needed
case " $needed " in
  *libasan* | *libubsan* | *libtsan*) echo "sanitizer build: skipped"; exit 77 ;;
esac
for library in $needed; do
  case $library in
    libstdc++* | libgcc_s*) echo "rxhandoff needs $library"; exit 1 ;;
  esac
done

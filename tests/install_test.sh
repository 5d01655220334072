#!/bin/sh
# SPDX-License-Identifier: MIT
# cmake --install puts the programs, their compressed man pages, the service
# unit and its user entry, the example consumer unit, the example port
# settings, the README and docs/ under the prefix, and the units start the
# programs installed under that same prefix, whichever prefix it is given.
set -eu
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "$*"
  exit 1
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

check_prefix() {
  prefix=$1
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for program in rxhandoff rxtake rxsim; do
    [ -x "$prefix/bin/$program" ] || fail "missing bin/$program"
    [ "$("$prefix/bin/$program" --version)" = "$program $version" ] || fail "bin/$program --version is wrong"
    [ -f "$source/man/$program.1.in" ] || fail "$program has no man page in man/"
  done
  for source_page in "$source"/man/*.1.in; do
    name=${source_page##*/}
    name=${name%.in}
    page=$prefix/share/man/man1/$name.gz
    gzip -t "$page" 2>/dev/null || fail "share/man/man1/$name.gz is missing or not gzip"
    gzip -dc "$page" | head -n 1 | grep -qF " $version\"" || fail "$name lacks the version"
  done
  # The README and every page of docs/, laid out as in the tree.
  for doc in README.md "$source"/docs/*.md; do
    doc=${doc#"$source"/}
    cmp -s "$source/$doc" "$prefix/share/doc/rxhandoff/$doc" || fail "share/doc/rxhandoff/$doc is missing or differs"
  done
  # Nothing else: a stray file would land in the package too.
  stray=$(cd "$prefix" && find . -type f ! -path './bin/*' ! -path './share/man/man1/*.1.gz' \
    ! -path './lib/systemd/system/rxhandoff@.service' ! -path './lib/sysusers.d/rxhandoff.conf' \
    ! -path './lib/systemd/system/rxtake-example@.service' ! -path './share/doc/rxhandoff/examples/port.conf' \
    ! -path './share/doc/rxhandoff/README.md' ! -path './share/doc/rxhandoff/docs/*.md')
  [ -z "$stray" ] || fail "installed besides the expected files: $stray"
  "$prefix/bin/rxhandoff" | grep -q '^Please start with'

  unit=$prefix/lib/systemd/system/rxhandoff@.service
  [ -f "$unit" ] || fail "missing lib/systemd/system/rxhandoff@.service"
  ! grep -n '@[A-Z_]*@' "$unit" || fail "unit has an unfilled placeholder"
  case $(grep '^ExecStart=' "$unit") in
    "ExecStart=$prefix/bin/rxhandoff "*) ;;
    *) fail "the unit does not start $prefix/bin/rxhandoff: $(grep '^ExecStart=' "$unit")" ;;
  esac

  # The unit's user and group are the ones the sysusers entry creates.
  entry=$prefix/lib/sysusers.d/rxhandoff.conf
  [ -f "$entry" ] || fail "missing lib/sysusers.d/rxhandoff.conf"
  user=$(sed -n 's/^User=//p' "$unit")
  group=$(sed -n 's/^Group=//p' "$unit")
  [ -n "$user" ] && [ "$group" = "$user" ] || fail "unit runs as User=$user Group=$group"
  grep -q "^u $user " "$entry" || fail "sysusers entry does not create $user"
  grep -qx "m $user dialout" "$entry" || fail "sysusers entry does not put $user in dialout"

  # The example consumer runs the rxtake of this prefix in the producer's
  # group, on the producer's files, may write only there, is up before the
  # producer and down after it, and comes with it.
  consumer=$prefix/lib/systemd/system/rxtake-example@.service
  [ -f "$consumer" ] || fail "missing lib/systemd/system/rxtake-example@.service"
  ! grep -n '@[A-Z_]*@' "$consumer" || fail "the consumer unit has an unfilled placeholder"
  directory=$(sed -n 's|^RuntimeDirectory=|/run/|p' "$unit")
  grep -qxF "ExecStart=$prefix/bin/rxtake --follow $directory/rxdata.txt $directory/lock.txt -- \$COMMAND" "$consumer" ||
    fail "the consumer unit does not start $prefix/bin/rxtake --follow on $directory: $(grep '^ExecStart=' "$consumer")"
  [ "$(sed -n 's/^SupplementaryGroups=//p' "$consumer")" = "$group" ] || fail "the consumer is not in group $group"
  [ "$(sed -n 's/^ReadWritePaths=//p' "$consumer")" = "-$directory" ] ||
    fail "the consumer may write more than $directory: $(grep '^ReadWritePaths=' "$consumer")"
  for dependency in Wants Before; do
    grep -qx "$dependency=rxhandoff@%i.service" "$consumer" || fail "the consumer lacks $dependency= on its producer"
  done
  grep -qE '^WantedBy=(.* )?rxhandoff@%i\.service( |$)' "$consumer" || fail "the consumer is not wanted by its producer"
  grep -qx 'EnvironmentFile=-/etc/rxhandoff/%i.conf' "$unit" || fail "the unit does not read /etc/rxhandoff/NAME.conf"
  [ -f "$prefix/share/doc/rxhandoff/examples/port.conf" ] || fail "missing the example port settings"
}

# Two prefixes: a path settled when the build was configured cannot pass both.
check_prefix "$scratch/one"
check_prefix "$scratch/two/usr"

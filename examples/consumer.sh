#!/bin/sh
# SPDX-License-Identifier: MIT
# A consumer of rxhandoff's lines in plain POSIX shell.
# usage: consumer.sh DATAFILE LOCKFILE
# The lock means a line is waiting; remove it only after the line is taken.
data=$1
lock=$2
while :; do
  if [ -e "$lock" ]; then
    IFS= read -r line <"$data"
    printf '%s\n' "$line"     # do something with the line here
    rm -f "$lock"
  else
    sleep 0.05
  fi
done

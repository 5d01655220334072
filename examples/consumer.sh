#!/bin/sh
# SPDX-License-Identifier: MIT
# A consumer of rxhandoff's lines in plain POSIX shell.
# usage: consumer.sh DATAFILE LOCKFILE
# The lock means a line is waiting; remove it only after the line is taken.
# A data file that is not a regular file (a FIFO would block the read, a
# symlink could point anywhere) or cannot be read is not taken: the script
# says so and ends, and the lock stays for a consumer that can take it.
# Where others can write the files' directory, use rxtake instead: it
# checks the files' owner and reads no more than a line.
data=$1
lock=$2
while :; do
  if [ -e "$lock" ]; then
    if [ -f "$data" ] && [ ! -L "$data" ] && IFS= read -r line <"$data"; then
      printf '%s\n' "$line"     # do something with the line here
      rm -f -- "$lock"
    else
      printf 'consumer.sh: cannot take a line from %s\n' "$data" >&2
      exit 1
    fi
  else
    sleep 0.05
  fi
done

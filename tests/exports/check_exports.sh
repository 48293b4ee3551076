#!/bin/sh
# Lists the dynamic symbols that the library defines and compares them with
# the nine exports of kestrix.h.
set -eu
lib="$1"
expected="CloseConnection DLL_Revision DefineDataBlock EnableNotification MBAPWndProc OpenConnection OpenTCPConnection RemoveDataBlock SlaveStatus"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbWwVviRr]$/ {print $3}' | sed 's/@.*//' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "expected: $expected"
  echo "actual:   $actual"
  exit 1
fi
echo "1 passed, 0 failed"

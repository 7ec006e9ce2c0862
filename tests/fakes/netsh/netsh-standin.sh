#!/bin/sh
# Stands in for netsh.exe: appends its arguments, tab-separated, as one line to the file
# named by QN_NETSH_LOG (or netsh.log beside QN_PLATFORM_ROOT's folder). When the file named
# by QN_NETSH_FAIL exists, it prints a message and fails.
log=${QN_NETSH_LOG:-${QN_PLATFORM_ROOT:-/tmp}/netsh.log}
line=""
for a in "$@"; do line="$line$a	"; done
printf '%s\n' "$line" >> "$log"
if [ -n "$QN_NETSH_FAIL" ] && [ -e "$QN_NETSH_FAIL" ]; then
  echo "No rules match the specified criteria."
  exit 1
fi
echo "Ok."

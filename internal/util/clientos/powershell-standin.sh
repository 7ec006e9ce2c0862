#!/bin/sh
# Speaks PowerShell's part of the runner's wire format for tests. Commands:
#   say TEXT   print TEXT        fail       print an error record
#   hang       never finish      early      print a finish marker without nonce first
#   block      wait until the file named by QN_PS_RELEASE exists
#   die        end the process
# With -EncodedCommand the base64 UTF-16LE command runs once, without the markers. A shared
# process writes its process number as one line to the file named by QN_PS_STARTED, if set,
# and with QN_PS_EXIT_AT_START set ends right after that.
crlf() { printf '%s\r\n' "$1"; }
run() {
  case "$1" in
    "say "*) crlf "${1#say }" ;;
    fail) crlf "Something went wrong" >&2 ;;
    hang) sleep 600 ;;
    early) crlf "qnCommandFinished"; crlf "after" ;;
    block) : > "$QN_PS_RELEASE.waiting"; while [ ! -e "$QN_PS_RELEASE" ]; do sleep 0.01; done; crlf "unblocked" ;;
    die) exit 5 ;;
  esac
}
initial='$OutputEncoding = [Console]::OutputEncoding = [Text.UTF8Encoding]::UTF8; $ProgressPreference='"'"'SilentlyContinue'"'"'; $WarningPreference = '"'"'SilentlyContinue'"'"';'
if [ "$3" = "-EncodedCommand" ]; then
  text=$(printf '%s' "$4" | base64 -d | iconv -f UTF-16LE -t UTF-8)
  case "$text" in "$initial"*) ;; *) echo "missing initial line" >&2; exit 9 ;; esac
  run "${text#"$initial"}"
  exit 0
fi
if [ -n "$QN_PS_STARTED" ]; then echo $$ >> "$QN_PS_STARTED"; fi
if [ -n "$QN_PS_EXIT_AT_START" ]; then exit 3; fi
while IFS= read -r line; do
  line=${line%"$(printf '\r')"}
  cmd=${line%%"; echo '"*}
  marker=${line#*"; echo '"}
  marker=${marker%%"'"*}
  run "$cmd"
  crlf "$marker"
  crlf "$marker" >&2
done

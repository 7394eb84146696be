#!/usr/bin/env bash
# The torva command line: help, version, exit codes and the debug log of a run.
set -u
torva="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$torva" "$work/torva"
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }

out=$("$work/torva" --version); rc=$?
check "--version exits 0" '[ $rc -eq 0 ]'
check "--version names the tool" '[[ "$out" == "torva "* ]]'

out=$("$work/torva" --help); rc=$?
check "--help exits 0" '[ $rc -eq 0 ]'
check "--help shows usage" '[[ "$out" == *"usage: torva"* ]]'

"$work/torva" >/dev/null 2>&1; rc=$?
check "no command exits 2" '[ $rc -eq 2 ]'
err=$("$work/torva" frobnicate 2>&1 >/dev/null); rc=$?
check "unknown command exits 2" '[ $rc -eq 2 ]'
check "unknown command says so" '[[ "$err" == *"unknown command"* ]]'

check "no log without option words" '[ ! -e "$work/debug.log" ]'
"$work/torva" -debug --version >/dev/null; rc=$?
check "-debug --version exits 0" '[ $rc -eq 0 ]'
check "-debug writes the banner line" 'head -c 37 "$work/debug.log" | grep -q "^OrixCore v0.50 (rev: 9.20B.111A.06)"'
check "the log ends lines with CR LF" 'grep -q $'"'"'\r$'"'"' "$work/debug.log"'
check "the leak report finds nothing" '! grep -q "Not all memory" "$work/debug.log"'

[ $fail -eq 0 ] && echo "torva_cli: all checks passed"
exit $fail

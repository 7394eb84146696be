#!/usr/bin/env bash
# torva ffs round trip: pack a skin folder, list it, extract identical files; attach the
# container to a copy of a system executable, which still runs; detach gives the executable
# back byte for byte and the same container. Refusals: existing outputs, a second attach.
#   torva_ffs.sh <torva binary>
set -euo pipefail
torva="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
host=/bin/true
[ -x "$host" ] || { echo "skip: $host is missing"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$work"

mkdir -p skin/images/deep
printf '<Application>\r\n<Dialog Name="Main"><General Image="images\\back.bmp"/></Dialog>\r\n</Application>\r\n' > skin/settings.xml
head -c 200000 /dev/zero | tr '\0' 'B' > skin/images/back.bmp
head -c 3001 /dev/urandom > skin/images/deep/noise.bin
printf 'FFC@ this is not compressed' > skin/looks.txt
: > skin/empty
printf 'icon' > "skin/logo with blank.ico"

for mode in auto always never; do
  "$torva" ffs pack skin -o "skin-$mode.ffs" --compress "$mode" 2> /dev/null || fail "pack --compress $mode"
  "$torva" ffs list "skin-$mode.ffs" > "list-$mode" || fail "list $mode"
  [ "$(wc -l < "list-$mode")" -eq 6 ] || fail "list $mode: $(cat "list-$mode")"
  "$torva" ffs extract "skin-$mode.ffs" -d "out-$mode" 2> /dev/null || fail "extract $mode"
  diff -r skin "out-$mode" || fail "extracted files differ ($mode)"
done
cut -f5- list-auto | sort > names
(cd skin && find . -type f | sed 's|^\./||; s|/|\\|g' | sort) > expected
diff expected names || fail "listed names differ"
grep -q $'\tComp2\timages\\\\back.bmp$' list-auto || fail "the bitmap is not compressed: $(cat list-auto)"
grep -q $'\traw\timages\\\\back.bmp$' list-never || fail "the bitmap is compressed under never"

# An existing output is never replaced, and extraction never overwrites.
"$torva" ffs pack skin -o skin-auto.ffs 2> /dev/null && fail "pack replaced its output"
echo mine > out-auto/settings.xml
"$torva" ffs extract skin-auto.ffs -d out-auto 2> /dev/null && fail "extract over existing files succeeded"
[ "$(cat out-auto/settings.xml)" = mine ] || fail "extract replaced a file"

# Attach to a copy of a system executable: it still runs and still holds the skin.
cp "$host" host
"$torva" ffs list host > /dev/null 2>&1 && fail "a plain executable listed a container"
status=0; "$torva" ffs list host > /dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "list of a plain executable exited $status, not 1"
"$torva" ffs attach host skin-auto.ffs -o skinned || fail "attach"
[ -x skinned ] || fail "the attached copy is not executable"
./skinned || fail "the attached executable no longer runs"
"$torva" ffs list skinned > list-skinned || fail "list of the attached executable"
diff <(cut -f1,2,3,5- list-auto) <(cut -f1,2,3,5- list-skinned) || fail "listing changed by attach"
"$torva" ffs extract skinned -d out-skinned 2> /dev/null || fail "extract from the executable"
diff -r skin out-skinned || fail "files from the executable differ"
"$torva" ffs attach skinned skin-auto.ffs -o twice 2> /dev/null && fail "attached a second container"

"$torva" ffs detach skinned -o plain --container back.ffs || fail "detach"
cmp plain "$host" || fail "detach did not give the executable back"
cmp back.ffs skin-auto.ffs || fail "detach did not give the same container"

# A damaged container is refused (exit 2), not taken for none.
cp skinned broken
size=$(stat -c %s broken)
printf 'X' | dd of=broken bs=1 seek=$((size - 100)) conv=notrunc status=none
status=0; "$torva" ffs list broken > /dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "a damaged container gave exit $status"

"$torva" ffs --help | grep -q 'torva ffs pack' || fail "help"
echo "torva ffs: all checks passed"

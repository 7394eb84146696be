#!/usr/bin/env bash
# torva info and torva verify: hostile metafiles are refused with one clear line and exit 2,
# and nothing is written anywhere; verify's answers and exit codes.
set -u
torva=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }

# Every run happens in an empty folder with its own home, so any file written shows up.
mkdir -p "$work/run" "$work/home" "$work/m"
export HOME="$work/home" XDG_STATE_HOME="$work/home/state" XDG_CACHE_HOME="$work/home/cache" \
    XDG_CONFIG_HOME="$work/home/config"
listing() { (cd "$work" && find run home | sort); }

str() { printf '%d:%s' "${#1}" "$1"; }
P20=$(printf 'x%.0s' {1..20})               # one piece hash
info_single() {   # name, length, piece length, pieces
    printf 'd4:infod6:length%s4:name%s12:piece length%s6:pieces%see' "$2" "$(str "$1")" "$3" "$4"
}
info_multi() {    # name, files list body
    printf 'd4:infod5:filesl%se4:name%s12:piece lengthi16e6:pieces%see' "$2" "$(str "$1")" "$(str "$P20")"
}
entry() {         # length, path elements (already bencoded)
    printf 'd6:lengthi%se4:pathl%see' "$1" "$2"
}

cases=()
add() { printf '%s' "$2" > "$work/m/$1.torrent"; cases+=("$1"); }
add dotdot-element       "$(info_multi set "$(entry 1 "2:..$(str passwd)")")"
add dot-element          "$(info_multi set "$(entry 1 "1:.$(str x)")")"
add empty-element        "$(info_multi set "$(entry 1 "0:$(str x)")")"
add slash-element        "$(info_multi set "$(entry 1 "$(str ../../etc/x)")")"
add absolute-element     "$(info_multi set "$(entry 1 "$(str /tmp/torva-escape)")")"
add backslash-element    "$(info_multi set "$(entry 1 "$(str '..\..\x')")")"
printf 'd4:infod5:filesld6:lengthi1e4:pathl3:a\0bee4:name3:set12:piece lengthi16e6:pieces20:%see' "$P20" \
    > "$work/m/nul-element.torrent"; cases+=(nul-element)
add control-element      "$(info_multi set "$(entry 1 "$(str $'a\nb')")")"
add dotdot-name-multi    "$(info_multi .. "$(entry 1 "$(str x)")")"
add dotdot-name-single   "$(info_single .. i1e i16e "$(str "$P20")")"
add slash-name-single    "$(info_single ../../x i1e i16e "$(str "$P20")")"
add absolute-name        "$(info_single /tmp/torva-escape i1e i16e "$(str "$P20")")"
add duplicate-paths      "$(info_multi set "$(entry 1 "$(str x)")$(entry 1 "$(str x)")")"
add partial-collision    "$(info_multi set "$(entry 1 "$(str x)")$(entry 1 "$(str x.partial)")")"
add piece-length-0       "$(info_single f i1e i0e "$(str "$P20")")"
add piece-length-huge    "$(info_single f i1e i1099511627776e "$(str "$P20")")"
add piece-length-neg     "$(info_single f i1e i-16e "$(str "$P20")")"
add negative-length      "$(info_single f i-1e i16e "$(str "$P20")")"
huge=$(for i in $(seq 1000 1999); do printf 'd6:lengthi9999999999999999e4:pathl5:f%see' "$i"; done)
add overflowing-lengths  "$(info_multi set "$huge")"
add pieces-19            "$(info_single f i1e i16e "$(str "$(printf 'x%.0s' {1..19})")")"
add piece-count-mismatch "$(info_single f i17e i16e "$(str "$P20")")"
add no-info              "d8:announce$(str http://x/)e"
add empty-pieces         "$(info_single f i1e i16e 0:)"
good=$(info_single f i1e i16e "$(str "$P20")")
add truncated            "${good:0:40}"
add deep-nesting         "d4:info$(printf 'l%.0s' {1..200})"
add string-past-end      "d4:infod4:name99999:abcee"
add huge-string-length   "d4:infod4:name9999999999999999:abcee"
add not-bencode          "hello, I am not a metafile"
: > "$work/m/empty-file.torrent"; cases+=(empty-file)

before=$(listing)
for c in "${cases[@]}"; do
    err=$(cd "$work/run" && "$torva" info "$work/m/$c.torrent" 2>&1 >/dev/null); rc=$?
    check "info $c: exit 2 (got $rc)" '[ $rc -eq 2 ]'
    check "info $c: one error line ($err)" '[ -n "$err" ] && [ $(printf "%s\n" "$err" | wc -l) -eq 1 ]'
    check "info $c: the line names the command and file" '[[ "$err" == "torva info: $work/m/$c.torrent: "* ]]'
    out=$(cd "$work/run" && "$torva" verify "$work/m/$c.torrent" "$work/run" 2>/dev/null); rc=$?
    check "verify $c: exit 2 (got $rc)" '[ $rc -eq 2 ] && [ -z "$out" ]'
done
check "hostile metafiles wrote nothing" '[ "$(listing)" = "$before" ]'
check "nothing escaped to /tmp" '[ ! -e /tmp/torva-escape ]'
# A few reasons, as the user reads them.
reason() { (cd "$work/run" && "$torva" info "$work/m/$1.torrent" 2>&1 >/dev/null); }
check "traversal names the element" '[[ "$(reason dotdot-element)" == *"Unsafe path in metafile [..]"* ]]'
check "a control byte is shown escaped" '[[ "$(reason control-element)" == *"[a\\x0Ab]"* ]]'
check "piece length 0 is named" '[[ "$(reason piece-length-0)" == *"Piece length out of range (0;"* ]]'
check "a missing file says so" \
    '[ "$("$torva" info "$work/m/absent.torrent" 2>&1 >/dev/null)" = "torva info: $work/m/absent.torrent: No such file or directory" ]'
check "an unknown option is named" \
    '[ "$("$torva" info --bogus x 2>&1 >/dev/null)" = "torva info: unknown option '"'"'--bogus'"'"' (see '"'"'torva info --help'"'"')" ]'

# Usage.
out=$("$torva" info --help); rc=$?
check "info --help exits 0" '[ $rc -eq 0 ] && [[ "$out" == "usage: torva info"* ]]'
out=$("$torva" verify --help); rc=$?
check "verify --help exits 0" '[ $rc -eq 0 ] && [[ "$out" == "usage: torva verify"* ]]'
"$torva" info >/dev/null 2>&1; rc=$?
check "info without a metafile exits 2" '[ $rc -eq 2 ]'
"$torva" info a b >/dev/null 2>&1; rc=$?
check "info with two metafiles exits 2" '[ $rc -eq 2 ]'
"$torva" verify "$work/m/absent.torrent" >/dev/null 2>&1; rc=$?
check "verify without a folder exits 2" '[ $rc -eq 2 ]'

# A good multi-file torrent: 16-byte pieces over "ab" (10 bytes) + "cd" (12 bytes).
a=0123456789; b=abcdefghijkl
all="$a$b"
pieces=$(python3 -c '
import hashlib, sys
d = sys.argv[1].encode()
print("".join("\\x%02x" % b for i in range(0, len(d), 16) for b in hashlib.sha1(d[i:i + 16]).digest()))' "$all")
printf 'd8:announce%s4:infod5:filesl%s%se4:name3:set12:piece lengthi16e6:pieces40:' \
    "$(str http://127.0.0.1:6969/announce)" "$(entry 10 "$(str ab)")" "$(entry 12 "$(str sub)$(str cd)")" \
    > "$work/good.torrent"
printf "$pieces" >> "$work/good.torrent"
printf 'ee' >> "$work/good.torrent"

out=$("$torva" info "$work/good.torrent"); rc=$?
expected="name: set
info hash: $(python3 -c '
import sys, hashlib
d = open(sys.argv[1], "rb").read()
i = d.index(b"4:info") + 6
print(hashlib.sha1(d[i:-1]).hexdigest())' "$work/good.torrent")
piece length: 16
pieces: 2
total size: 22
files: 2
file: 10 set/ab
file: 12 set/sub/cd
tracker: http://127.0.0.1:6969/announce"
check "info of a good metafile ($out)" '[ $rc -eq 0 ] && [ "$out" = "$expected" ]'

mkdir -p "$work/save/set/sub"
printf '%s' "$a" > "$work/save/set/ab"
printf '%s' "$b" > "$work/save/set/sub/cd"
out=$("$torva" verify "$work/good.torrent" "$work/save"); rc=$?
check "verify complete ($out)" '[ $rc -eq 0 ] && [ "$out" = "verified: 2/2 pieces, 0 bytes left" ]'
printf 'abcdefghijkX' > "$work/save/set/sub/cd"
out=$("$torva" verify "$work/good.torrent" "$work/save"); rc=$?
check "verify incomplete ($out)" '[ $rc -eq 1 ] && [ "$out" = "verified: 1/2 pieces, 6 bytes left" ]'
rm "$work/save/set/sub/cd"
printf '%s' "$b" > "$work/save/set/sub/cd.partial"
out=$("$torva" verify "$work/good.torrent" "$work/save"); rc=$?
check "verify reads a partial file ($out)" '[ $rc -eq 0 ]'
rm -r "$work/save/set"
before=$(cd "$work" && find save | sort)
out=$("$torva" verify "$work/good.torrent" "$work/save"); rc=$?
check "verify with nothing on disk ($out)" '[ $rc -eq 1 ] && [ "$out" = "verified: 0/2 pieces, 22 bytes left" ]'
check "verify wrote nothing" '[ "$(cd "$work" && find save | sort)" = "$before" ]'
err=$("$torva" verify "$work/good.torrent" "$work/nowhere" 2>&1 >/dev/null); rc=$?
check "verify into a missing folder exits 2 ($err)" '[ $rc -eq 2 ] && [[ "$err" == *"the folder does not exist"* ]]'

# Content that is there but cannot be read, or lies behind a link out of the save folder, is
# no answer about completeness: exit 2 naming the file.
mkdir -p "$work/save/set/sub" "$work/elsewhere"
printf '%s' "$a" > "$work/save/set/ab"
printf '%s' "$b" > "$work/elsewhere/cd"
ln -s "$work/elsewhere/cd" "$work/save/set/sub/cd"
err=$("$torva" verify "$work/good.torrent" "$work/save" 2>&1 >/dev/null); rc=$?
check "verify refuses a link out of the folder ($err)" \
    '[ $rc -eq 2 ] && [[ "$err" == *"$work/save/set/sub/cd: reached through a symbolic link that leads out of the save folder"* ]]'
rm "$work/save/set/sub/cd"
printf '%s' "$b" > "$work/save/set/sub/cd"
# A file its reader may not open. As root, the reader is nobody (root reads everything).
as_reader=()
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null && as_reader=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    chmod -R a+rX "$work"
fi
if [ "$(id -u)" -ne 0 ] || [ ${#as_reader[@]} -gt 0 ]; then
    chmod 000 "$work/save/set/sub/cd"
    err=$("${as_reader[@]}" "$torva" verify "$work/good.torrent" "$work/save" 2>&1 >/dev/null); rc=$?
    check "verify of an unreadable file exits 2 ($err)" \
        '[ $rc -eq 2 ] && [ "$err" = "torva verify: $work/save/set/sub/cd: Permission denied" ]'
    chmod 644 "$work/save/set/sub/cd"
fi

# Names that are not valid UTF-8 (a legacy code page) are shown escaped, never raw.
printf 'd4:infod6:lengthi3e4:name4:caf\xe912:piece lengthi16e6:pieces20:%see' "$P20" > "$work/latin.torrent"
out=$("$torva" info "$work/latin.torrent"); rc=$?
check "a legacy name is shown escaped ($out)" \
    '[ $rc -eq 0 ] && grep -qx "name: caf\\\\xE9" <<<"$out" && grep -qx "file: 3 caf\\\\xE9" <<<"$out"'

[ $fail -eq 0 ] && echo "torva_content: all checks passed"
exit $fail

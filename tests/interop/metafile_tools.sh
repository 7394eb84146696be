#!/usr/bin/env bash
# Metafiles made by mktorrent, transmission-create and python3-libtorrent (v1 only), single
# and multi-file: `torva info` must report the same info hash, piece count, total size and
# file list as transmission-show (and the exact sizes libtorrent reads), and the data they
# were made from, copied into another folder, must verify complete with `torva verify`.
set -u
torva="$1"
py=/usr/bin/python3
for tool in mktorrent transmission-create transmission-show; do
    command -v "$tool" >/dev/null || { echo "metafile_tools: $tool is missing (scripts/deps)"; exit 1; }
done
"$py" -c 'import libtorrent' 2>/dev/null || { echo "metafile_tools: python3-libtorrent is missing"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }

# Content: one odd-sized file; a folder with nested folders, an empty file and a name with
# blanks and non-ASCII letters.
mkdir -p "$work/src/album/disc 1" "$work/src/album/extras/deep"
head -c 1234567 /dev/urandom > "$work/src/single file.bin"
head -c 300001 /dev/urandom > "$work/src/album/disc 1/01 - intro.ogg"
head -c 65536 /dev/urandom > "$work/src/album/disc 1/02 - été.ogg"
: > "$work/src/album/extras/empty.txt"
head -c 777 /dev/urandom > "$work/src/album/extras/deep/notes.txt"
head -c 100000 /dev/urandom > "$work/src/album/cover.jpg"

# transmission-show prints sizes in its own units: kB = 1000 bytes, 2 decimals below 100.
show_size() {
    "$py" -c '
import sys
b = int(sys.argv[1])
for name, v in (("kB", 1e3), ("MB", 1e6), ("GB", 1e9), ("TB", 1e12)):
    if b < v * 1000 or name == "TB":
        x = b / v
        print("%.*f %s" % (2 if x < 100 else 1, x, name))
        break' "$1"
}

# What libtorrent reads from the metafile, in torva info's own form.
lt_info() {
    "$py" - "$1" <<'EOF'
import sys, libtorrent as lt
ti = lt.torrent_info(sys.argv[1])
fs = ti.files()
print("info hash: %s" % ti.info_hashes().v1)
print("piece length: %d" % ti.piece_length())
print("pieces: %d" % ti.num_pieces())
print("total size: %d" % ti.total_size())
print("files: %d" % fs.num_files())
for i in range(fs.num_files()):
    print("file: %d %s" % (fs.file_size(i), fs.file_path(i)))
EOF
}

make_lt() {   # source path, output [hybrid]
    "$py" - "$1" "$2" "${3:-}" <<'EOF'
import os, sys, libtorrent as lt
src, out, kind = sys.argv[1], sys.argv[2], sys.argv[3]
fs = lt.file_storage()
lt.add_files(fs, src)
# A hybrid v1+v2 metafile aligns every file to a piece with pad files.
t = lt.create_torrent(fs, 32768, flags=0 if kind == "hybrid" else lt.create_torrent.v1_only)
t.add_tracker("http://127.0.0.1:6969/announce")
lt.set_piece_hashes(t, os.path.dirname(src))
open(out, "wb").write(lt.bencode(t.generate()))
EOF
}

cp -a "$work/src" "$work/copy"
mkdir "$work/damaged"
cp -a "$work/src/." "$work/damaged/"
printf 'X' | dd of="$work/damaged/album/cover.jpg" bs=1 seek=5000 conv=notrunc status=none

for tool in mktorrent transmission-create libtorrent; do
    for kind in single multi; do
        src="$work/src/single file.bin"
        [ "$kind" = multi ] && src="$work/src/album"
        t="$work/$tool-$kind.torrent"
        case $tool in
            mktorrent) mktorrent -a http://127.0.0.1:6969/announce -l 16 -o "$t" "$src" >/dev/null ;;
            transmission-create) transmission-create -o "$t" -s 64 -t http://127.0.0.1:6969/announce "$src" >/dev/null ;;
            libtorrent) make_lt "$src" "$t" ;;
        esac
        label="$tool $kind"
        [ -s "$t" ] || { echo "FAIL: $label: no metafile made"; fail=1; continue; }

        info=$("$torva" info "$t" 2>"$work/err"); rc=$?
        check "$label: torva info exits 0 ($(cat "$work/err"))" '[ $rc -eq 0 ]'
        show=$(transmission-show -u "$t")

        hash=$(sed -n 's/^info hash: //p' <<<"$info")
        check "$label: info hash matches transmission-show" \
            '[ "$hash" = "$(sed -n "s/^  Hash: //p" <<<"$show")" ]'
        pieces=$(sed -n 's/^pieces: //p' <<<"$info")
        check "$label: piece count matches transmission-show" \
            '[ "$pieces" = "$(sed -n "s/^  Piece Count: //p" <<<"$show")" ]'
        total=$(sed -n 's/^total size: //p' <<<"$info")
        check "$label: total size matches transmission-show" \
            '[ "$(show_size "$total")" = "$(sed -n "s/^  Total Size: //p" <<<"$show")" ]'
        ours=$(sed -n 's/^file: //p' <<<"$info" | while read -r size path; do echo "  $path ($(show_size "$size"))"; done)
        theirs=$(sed -n '/^FILES/,$p' <<<"$show" | sed -n 's/^  \(.*\)$/  \1/p')
        check "$label: file list matches transmission-show" '[ -n "$theirs" ] && [ "$ours" = "$theirs" ]'
        # Exact sizes, as libtorrent reads them.
        check "$label: geometry and files match libtorrent exactly" \
            '[ "$(grep -v -e "^name: " -e "^tracker: " -e "^reliable: " <<<"$info")" = "$(lt_info "$t")" ]'
        check "$label: the tracker is listed" 'grep -qx "tracker: http://127.0.0.1:6969/announce" <<<"$info"'

        out=$("$torva" verify "$t" "$work/copy" 2>&1); rc=$?
        check "$label: the copied data verifies complete ($out)" \
            '[ $rc -eq 0 ] && [ "$out" = "verified: $pieces/$pieces pieces, 0 bytes left" ]'
        if [ "$kind" = multi ]; then
            out=$("$torva" verify "$t" "$work/damaged" 2>&1); rc=$?
            check "$label: a damaged byte leaves one piece missing ($out)" \
                '[ $rc -eq 1 ] && [[ "$out" == "verified: $((pieces - 1))/$pieces pieces, "* ]]'
        fi
    done
done

# Hybrid metafiles as libtorrent 2 and qBittorrent write them: pad files count in the piece
# geometry but are no files of the content and never looked for on disk.
t="$work/libtorrent-hybrid.torrent"
make_lt "$work/src/album" "$t" hybrid
info=$("$torva" info "$t" 2>"$work/err"); rc=$?
check "hybrid: torva info exits 0 ($(cat "$work/err"))" '[ $rc -eq 0 ]'
check "hybrid: the metafile holds pad files" 'grep -q "\.pad" "$t"'
check "hybrid: no pad file is listed" '! grep -q "\.pad" <<<"$info"'
real=$(find "$work/src/album" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
check "hybrid: the total size is the content's" '[ "$(sed -n "s/^total size: //p" <<<"$info")" = "$real" ]'
pieces=$(sed -n 's/^pieces: //p' <<<"$info")
out=$("$torva" verify "$t" "$work/copy" 2>&1); rc=$?
check "hybrid: the copied data verifies complete ($out)" \
    '[ $rc -eq 0 ] && [ "$out" = "verified: $pieces/$pieces pieces, 0 bytes left" ]'
check "hybrid: verify made no pad files" '[ ! -e "$work/copy/album/.pad" ]'

[ $fail -eq 0 ] && echo "metafile_tools: all checks passed"
exit $fail

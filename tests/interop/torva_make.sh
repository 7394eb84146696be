#!/usr/bin/env bash
# torva make against mktorrent: the same info hash for a single file and for a nested folder
# (hidden, empty and space-named files, names that sort differently by byte and by case) at
# three piece lengths, private or not; the metafile loads in transmission-show and in
# libtorrent with its trackers, web seeds, comment and flag; and the refusals.
#   torva_make.sh <torva binary>
set -euo pipefail
torva="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
for program in mktorrent transmission-show; do
  command -v "$program" > /dev/null || { echo "skip: $program is missing"; exit 77; }
done
/usr/bin/python3 -c 'import libtorrent' 2> /dev/null || { echo "skip: python3-libtorrent is missing"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
hash_of() { "$torva" info "$1" | sed -n 's/^info hash: //p'; }

cd "$work"
mkdir -p tree/a/deep tree/z
head -c 100000 /dev/urandom > tree/a.txt
head -c 300001 /dev/urandom > tree/a/b.bin
head -c 70000 /dev/urandom > tree/a/deep/c
head -c 5 /dev/urandom > tree/B.bin
head -c 1234 /dev/urandom > "tree/a b"
head -c 99 /dev/urandom > tree/.hidden
: > tree/z/empty.dat
head -c 3000017 /dev/urandom > single.bin

n=0
for source in single.bin tree; do
  for power in 15 18 20; do
    for private in "" "--private"; do
      n=$((n + 1))
      mktorrent -l "$power" ${private:+-p} -a http://127.0.0.1:1/announce -o "m$n.torrent" "$source" > /dev/null
      "$torva" make -q "$source" -o "t$n.torrent" --piece-length $((1 << power)) ${private} \
        -t http://127.0.0.1:1/announce || fail "make $source 2^$power $private exited $?"
      [ "$(hash_of "m$n.torrent")" = "$(hash_of "t$n.torrent")" ] || fail "info hash differs: $source 2^$power $private"
    done
  done
done

# Every field as other programs read it.
"$torva" make -q tree -o full.torrent --piece-length 64K --comment "a comment" \
  -t http://127.0.0.1:1/a -t http://127.0.0.1:2/b -w http://127.0.0.1:3/seed/ -w http://127.0.0.1:4/
transmission-show full.torrent > show.txt || fail "transmission-show refused the metafile"
grep -q "Name: tree" show.txt || fail "transmission-show: $(cat show.txt)"
/usr/bin/python3 - "$work/full.torrent" "$(hash_of full.torrent)" <<'EOF' || fail "libtorrent reads the metafile differently"
import sys
import libtorrent as lt
ti = lt.torrent_info(sys.argv[1])
checks = {
    "info hash": (str(ti.info_hash()), sys.argv[2]),
    "files": (ti.num_files(), 7),
    "piece length": (ti.piece_length(), 65536),
    "trackers": ([(t.url, t.tier) for t in ti.trackers()], [("http://127.0.0.1:1/a", 0), ("http://127.0.0.1:2/b", 1)]),
    "web seeds": (sorted(w["url"] for w in ti.web_seeds()), ["http://127.0.0.1:3/seed/", "http://127.0.0.1:4/"]),
    "comment": (ti.comment(), "a comment"),
    "private": (ti.priv(), False),
}
bad = ["%s: %r != %r" % (k, a, b) for k, (a, b) in checks.items() if a != b]
print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF

# The piece length chosen from the size: 3 MB in 32 KiB pieces (at most 2048 of them).
"$torva" make -q single.bin -o chosen.torrent
"$torva" info chosen.torrent | grep -qx "piece length: 32768" || fail "chosen piece length: $("$torva" info chosen.torrent)"

# A link is left out (and named as such), never followed out of the folder.
mkdir linked
head -c 1000 /dev/urandom > linked/real.bin
ln -s /etc/passwd linked/outside
"$torva" make linked -o linked.torrent 2> linked.err
grep -q "left out 1 link" linked.err || fail "no note of the link: $(cat linked.err)"
"$torva" info linked.torrent | grep -q "^files: 1$" || fail "the link was taken: $("$torva" info linked.torrent)"

# Refusals: exit 2 with one line.
mkdir empty
set +e
"$torva" make -q tree -o full.torrent 2> /dev/null; [ $? -eq 2 ] || fail "an existing output was replaced"
"$torva" make -q tree -o x.torrent --piece-length 100K 2> /dev/null; [ $? -eq 2 ] || fail "a piece length not a power of two"
"$torva" make -q tree -o x.torrent --piece-length 8K 2> /dev/null; [ $? -eq 2 ] || fail "a piece length below 16K"
"$torva" make -q missing -o x.torrent 2> /dev/null; [ $? -eq 2 ] || fail "a missing source"
"$torva" make -q empty -o x.torrent 2> /dev/null; [ $? -eq 2 ] || fail "an empty folder"
"$torva" make -q tree 2> /dev/null; [ $? -eq 2 ] || fail "no output"
set -e
[ ! -e x.torrent ] || fail "a refused make left a file"
"$torva" make --help | grep -q -- "--piece-length" || fail "no help"
echo "torva make: ok ($n metafiles compared with mktorrent)"

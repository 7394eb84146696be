"""What the loopback benchmark scripts read from /proc and the disk, shared by their measuring
helpers (imported with the bench folder on sys.path)."""
import os

TICK = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid):
    """user+sys seconds of pid and its reaped children, from /proc."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15]) / TICK
    except (OSError, IndexError, ValueError):
        return None


def proc_status(pid, key):
    """A /proc/PID/status value in bytes (VmHWM, RssAnon, ...), or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


def allocated(top, most):
    """Bytes allocated on disk under top (every client writes sparse files), at most `most`;
    aria2's control files left out."""
    total = 0
    for d, _, files in os.walk(top):
        for name in files:
            if name.endswith(".aria2"):
                continue
            try:
                total += os.lstat(os.path.join(d, name)).st_blocks * 512
            except OSError:
                pass
    return min(total, most)


def print_table(head, rows, left, csv_path=None):
    """The rows as a plain-text table (the first `left` columns left-aligned), and as CSV to
    csv_path when given."""
    import csv
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(head)]

    def fmt(r):
        return "  ".join(c.ljust(w) if i < left else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
    print(fmt(head))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(fmt(r))
    if csv_path:
        with open(csv_path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(head)
            w.writerows(rows)

"""lxml parsing the same table contents and building one dict per entry.

    python3 decode_lxml.py arp|mac FILE ITERS    (Debian's python3 with python3-lxml)
Same output line as decode_cli.
"""
import resource
import sys
import time

from lxml import etree


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def decode(data, entry_name):
    root = etree.fromstring(data)
    out = []
    for e in root.iter("{*}" + entry_name):
        out.append({etree.QName(c).localname: c.text for c in e if isinstance(c.tag, str)})
    return out


def main():
    kind, path, iters = sys.argv[1], sys.argv[2], max(1, int(sys.argv[3]))
    entry = "arpTable" if kind == "arp" else "vlanFdbDynamic"
    with open(path, "rb") as f:
        data = f.read()
    base = rss_kb()
    ms = []
    n = 0
    for _ in range(iters):
        t0 = time.perf_counter()
        n = len(decode(data, entry))
        ms.append((time.perf_counter() - t0) * 1e3)
    first = ms[0]
    ms.sort()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    print(f"entries={n} first_ms={first:.3f} best_ms={ms[0]:.3f} median_ms={ms[len(ms)//2]:.3f} peak_kb={peak}")


if __name__ == "__main__":
    main()

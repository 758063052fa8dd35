#!/usr/bin/env python3
"""How a receiver wrote its file: from a perf recording of the write calls.

    env ZORVA_BENCH_GIB=2 ZORVA_BENCH_AB_PATHS="https quic" \
      ZORVA_BENCH_PERF=/tmp/w ZORVA_BENCH_PERF_ARGS="-e syscalls:sys_enter_pwrite64 \
      -e syscalls:sys_exit_pwrite64 -e syscalls:sys_enter_pwritev -e syscalls:sys_exit_pwritev" \
      bash bench/large_file_ab.sh <zorva A> <zorva B> 1
    perf script -F comm,pid,tid,time,event,trace -i /tmp/w/perf-quic.data | python3 bench/file_writes.py

For each process that wrote (the receiver; perf starts 0.2 s into the run, so
the first writes are missing), it prints:
  - the span from the first write recorded to the last, the time some write
    was under way in it (busy) and the bytes per busy second: a file held in
    memory takes one write at a time, so a busy share near 100 % means the
    file set the pace, a lower one that its writers kept it waiting;
  - the write sizes and calls;
  - the gaps between one write's end and the next one's start, apart for a
    next write on the same thread and on another (a hand-over, which waits
    for the other thread to run);
  - the writes per thread.
"""
import collections
import re
import sys

LINE = re.compile(r"\s*(\S+)\s+(\d+)/(\d+)\s+([\d.]+):\s+syscalls:sys_(enter|exit)_(pwrite64|pwritev):\s*(.*)")


def read_writes(lines):
    """(pid -> [(start s, end s, bytes, tid, call)]) of the completed writes."""
    open_calls = {}
    writes = collections.defaultdict(list)
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        _, pid, tid, t, kind, call, rest = m.groups()
        if kind == "enter":
            open_calls[tid] = float(t)
            continue
        start = open_calls.pop(tid, None)
        ret = rest.strip()
        if start is None or not ret.startswith("0x"):
            continue
        n = int(ret, 16)
        if n >= 1 << 63:  # an error (a negative return)
            n = 0
        writes[pid].append((start, float(t), n, tid, call))
    return writes


def report(pid, ws):
    ws.sort()
    busy = 0.0
    cur_start, cur_end = ws[0][0], ws[0][1]
    for s, e, *_ in ws[1:]:
        if s > cur_end:
            busy += cur_end - cur_start
            cur_start, cur_end = s, e
        else:
            cur_end = max(cur_end, e)
    busy += cur_end - cur_start
    span = ws[-1][1] - ws[0][0]
    total = sum(w[2] for w in ws)
    print(f"pid {pid}: {len(ws)} writes, {total / 2**20:.0f} MiB in {span:.3f} s; "
          f"busy {busy:.3f} s ({100 * busy / span:.0f} %), {total / busy / 2**30:.2f} GiB per busy second")
    sizes = collections.Counter((w[4], w[2] // 1024) for w in ws)
    print("  sizes (call, KiB: count):", ", ".join(f"{c} {k}: {n}" for (c, k), n in sizes.most_common(6)))
    same, other = [0, 0.0], [0, 0.0]
    for a, b in zip(ws, ws[1:]):
        gap = max(0.0, b[0] - a[1])
        d = same if a[3] == b[3] else other
        d[0] += 1
        d[1] += gap
    for name, d in (("same thread", same), ("another thread", other)):
        print(f"  gaps before a write on {name}: {d[0]}, {1e6 * d[1] / max(d[0], 1):.0f} us each, {d[1]:.3f} s in all")
    per_thread = collections.Counter(w[3] for w in ws)
    print(f"  {len(per_thread)} threads wrote:", sorted(per_thread.values(), reverse=True))


def main():
    writes = read_writes(sys.stdin)
    if not writes:
        print("no write calls in the input (perf script -F comm,pid,tid,time,event,trace)", file=sys.stderr)
        return 1
    for pid, ws in writes.items():
        report(pid, ws)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Where one launcher run spends its time, from an strace log:

  breakdown.py LAUNCHER-NAME TRACE...

Each TRACE comes from `strace -f -ttt -qq -e trace=execve,connect,openat,
rename,exit_group -e signal=none -o TRACE VornLauncherNoGui SOURCE`. For
every phase the median over the traces is printed, in milliseconds:

  start-up             the launcher's execve to the platform query's start
  platform query       /bin/uname from execve to exit
  to the request       from there to the descriptor's connect
  descriptor           connect to the lock file (fetch and signature check)
  to the first file    lock file to the first file's connect or open
  files                first to the last file placed (rename)
  launch script        last file to /bin/chmod's execve
  chmod and start      /bin/chmod's execve to the later of its exit and the
                       application's execve (the two run side by side)
  end                  from there to the launcher's exit
"""
import re
import statistics
import sys

LINE = re.compile(r'^(\d+)\s+(\d+\.\d+)\s+(?:<\.\.\. )?(\w+)\(?(.*)$')


def events(path, launcher):
    """(time, pid, call, rest) of the calls that mark the phases."""
    out = []
    with open(path) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            pid, t, call, rest = int(m[1]), float(m[2]), m[3], m[4]
            if "resumed>" in line and call not in ("exit_group",):
                continue  # the start of a call marks the time, not its end
            out.append((t, pid, call, rest))
    return out


def phases(path, launcher):
    ev = events(path, launcher)
    main = next((t, pid) for t, pid, c, r in ev if c == "execve" and launcher in r.split(",")[0])
    start, main_pid = main
    ended = {}
    for t, pid, c, _ in ev:
        if c == "exit_group":
            ended[pid] = t

    def first(pred, after=0.0):
        return next(((t, pid) for t, pid, c, r in ev if t >= after and pred(c, r)), (None, None))

    uname, uname_pid = first(lambda c, r: c == "execve" and '"/bin/uname"' in r, start)
    uname_end = ended.get(uname_pid, uname)
    request, _ = first(lambda c, r: c == "connect", start)
    lock, _ = first(lambda c, r: c == "openat" and '/.lock"' in r, start)
    file_start, _ = first(lambda c, r: (c == "connect" or (c == "openat" and ".part" in r)), lock)
    renames = [t for t, _, c, r in ev if c.startswith("rename") and ".part" in r]
    last_file = max(renames) if renames else file_start
    chmod, chmod_pid = first(lambda c, r: c == "execve" and '"/bin/chmod"' in r, last_file)
    chmod_end = ended.get(chmod_pid, chmod)
    app, _ = first(lambda c, r: c == "execve" and '"/bin/' not in r.split(",")[0], chmod)
    started = max(t for t in (chmod_end, app) if t is not None) if chmod is not None else None
    end = ended.get(main_pid)
    marks = [
        ("start-up", start, uname), ("platform query", uname, uname_end),
        ("to the request", uname_end, request), ("descriptor", request, lock),
        ("to the first file", lock, file_start), ("files", file_start, last_file),
        ("launch script", last_file, chmod), ("chmod and start", chmod, started),
        ("end", started, end),
    ]
    return [(name, (b - a) * 1000 if a is not None and b is not None else float("nan")) for name, a, b in marks]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    launcher, traces = sys.argv[1], sys.argv[2:]
    runs = [phases(p, launcher) for p in traces]
    width = max(len(name) for name, _ in runs[0])
    total = 0.0
    for i, (name, _) in enumerate(runs[0]):
        ms = statistics.median(run[i][1] for run in runs)
        total += ms
        print(f"  {name:<{width}}  {ms:7.1f} ms")
    print(f"  {'sum':<{width}}  {total:7.1f} ms  (median of {len(runs)} traced runs; strace adds its own cost)")


if __name__ == "__main__":
    main()

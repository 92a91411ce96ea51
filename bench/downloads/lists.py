#!/usr/bin/env python3
"""Writes the file lists of one benchmark tree into OUT:

  lists.py TREE BASE OURS THEIRS OUT

  unsigned.xml   launch descriptor, destination OURS, files fetched from BASE
  curl.cfg       curl config: url/output pairs into THEIRS
  aria2.txt      aria2c input file into THEIRS
  manifest       "sha1  name" lines for sha1sum -c
  half1, half2   OURS's copies of the files in two NUL-separated lists of
                 about equal bytes, for two hashing processes
  count, bytes   number of files and their total size

Every list names the same files in the same order (sorted by name), so each
tool fetches exactly what the launcher fetches.
"""
import hashlib
import os
import sys


def files(tree):
    """(name, size, sha1) of every regular file below tree, sorted by name."""
    found = []
    for root, _dirs, names in os.walk(tree):
        for n in names:
            path = os.path.join(root, n)
            name = os.path.relpath(path, tree)
            # The launcher takes attribute values as written: no entities.
            if any(c in name for c in '&<>"\\\n'):
                sys.exit(f"lists.py: file name not usable in a descriptor: {name!r}")
            digest = hashlib.sha1()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
            found.append((name, os.path.getsize(path), digest.hexdigest()))
    return sorted(found)


def descriptor(entries, base, ours):
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           f'<vorn-launch-descriptor app="bench" base="{base}" destination="{ours}">']
    for name, size, sha1 in entries:
        chmod = ' chmod="+x"' if name == "run.sh" else ""
        out.append(f'  <file name="{name}" size="{size}" sha1="{sha1}"{chmod}/>')
    out += ['  <launch path="/run.sh"/>', '</vorn-launch-descriptor>']
    return "".join(line + "\n" for line in out)


def curl(entries, base, theirs):
    return "".join(f'url = "{base}/{name}"\noutput = "{theirs}/{name}"\n' for name, _, _ in entries)


def aria2(entries, base, theirs):
    return "".join(f"{base}/{name}\n  dir={theirs}\n  out={name}\n" for name, _, _ in entries)


def halves(entries, ours):
    # Largest first, each to the lighter half: the best two processes can do.
    parts = [[0, ""], [0, ""]]
    for name, size, _ in sorted(entries, key=lambda e: -e[1]):
        lighter = min(parts, key=lambda p: p[0])
        lighter[0] += size
        lighter[1] += os.path.join(ours, name) + "\0"
    return parts[0][1], parts[1][1]


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    tree, base, ours, theirs, out = sys.argv[1:]
    entries = files(tree)
    half1, half2 = halves(entries, ours)
    texts = {
        "unsigned.xml": descriptor(entries, base, ours),
        "curl.cfg": curl(entries, base, theirs),
        "aria2.txt": aria2(entries, base, theirs),
        "manifest": "".join(f"{sha1}  {name}\n" for name, _, sha1 in entries),
        "half1": half1,
        "half2": half2,
        "count": f"{len(entries)}\n",
        "bytes": f"{sum(size for _, size, _ in entries)}\n",
    }
    os.makedirs(out, exist_ok=True)
    for name, text in texts.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()

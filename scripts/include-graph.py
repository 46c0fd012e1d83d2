#!/usr/bin/env python3
"""Prints which source folders include which, and the include loops between them.

A folder is a top-level component's directory (common/http, proxy/handler); the folders below
proxy/service are told apart (proxy/service/registry). Only quoted includes of this repository's
own files count. Exits 1 when two folders include each other, directly or through others.

    scripts/include-graph.py [root]
"""
import collections
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:common|proxy)/[^"]+)"', re.M)
SOURCES = ("common", "proxy")


def folder(path: str) -> str:
    parts = path.split("/")[:-1]
    depth = 3 if parts[:2] == ["proxy", "service"] and len(parts) > 2 else 2
    return "/".join(parts[:depth]) or path


def loops(edges):
    """The strongly connected folders of more than one member (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in edges.get(node, ()):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in list(edges):
        if node not in index:
            visit(node)
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    counts = collections.Counter()
    for top in SOURCES:
        for src in sorted((root / top).rglob("*.[ch]pp")):
            rel = src.relative_to(root).as_posix()
            for target in INCLUDE.findall(src.read_text(errors="replace")):
                a, b = folder(rel), folder(target)
                if a != b:
                    counts[(a, b)] += 1
    edges = collections.defaultdict(set)
    for (a, b), n in sorted(counts.items()):
        print(f"{a:24} -> {b:24} {n}")
        edges[a].add(b)
    found = loops(edges)
    for group in found:
        print("loop: " + " <-> ".join(group))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

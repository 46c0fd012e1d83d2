#!/usr/bin/env python3
"""Prints which source folders include which, and the include loops between them.

A folder is a top-level component's directory (common/http, proxy/handler); the folders below
proxy/service are told apart (proxy/service/registry). Only quoted includes of this repository's
own files count. Exits 1 when two folders include each other, directly or through others.

With --mermaid it prints the graph as a Mermaid flowchart instead, for the docs: the proxy's
folders with `common` as one box (or, with --mermaid common, the common folders alone), each
edge kept only where no longer path already leads the same way, so that the layers show.

    scripts/include-graph.py [--mermaid [proxy|common]] [root]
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


def reduced(edges):
    """The edges that no longer path implies (the graph has no loop)."""
    def reachable(start, skip):
        seen, todo = set(), [n for n in edges.get(start, ()) if n != skip]
        while todo:
            n = todo.pop()
            if n not in seen:
                seen.add(n)
                todo.extend(edges.get(n, ()))
        return seen

    return {a: {b for b in bs if b not in reachable(a, b)} for a, bs in edges.items()}


def mermaid(counts, scope):
    def name(f):
        if scope == "proxy" and f.startswith("common/"):
            return "common"
        return f

    edges = collections.defaultdict(set)
    for (a, b) in counts:
        if scope == "common" and not (a.startswith("common/") and b.startswith("common/")):
            continue
        a, b = name(a), name(b)
        if a != b:
            edges[a].add(b)
    nodes = sorted(set(edges) | {b for bs in edges.values() for b in bs})
    ids = {n: re.sub(r"[^A-Za-z0-9]", "_", n) for n in nodes}
    print("flowchart TD")
    for n in nodes:
        print(f'  {ids[n]}["{n}"]')
    for a, bs in sorted(reduced(edges).items()):
        for b in sorted(bs):
            print(f"  {ids[a]} --> {ids[b]}")


def main() -> int:
    args = sys.argv[1:]
    scope = None
    if args[:1] == ["--mermaid"]:
        args = args[1:]
        scope = "proxy"
        if args[:1] and args[0] in ("proxy", "common"):
            scope, args = args[0], args[1:]
    root = pathlib.Path(args[0] if args else ".")
    counts = collections.Counter()
    for top in SOURCES:
        for src in sorted((root / top).rglob("*.[ch]pp")):
            rel = src.relative_to(root).as_posix()
            for target in INCLUDE.findall(src.read_text(errors="replace")):
                a, b = folder(rel), folder(target)
                if a != b:
                    counts[(a, b)] += 1
    if scope:
        mermaid(counts, scope)
        return 0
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

#!/usr/bin/env python3
"""Checks that the tree's imports follow its layers.

C++: each top-level folder sits on one layer of LAYERS; a file may include headers of its own
folder and of folders on lower layers, never of a folder on its own layer or above. A folder
that isn't in the table fails the check, so a new folder is placed on purpose.

The web interface (ui/src): no circle of imports between its modules.

Run from anywhere: `scripts/check_layers.py` (exit status 1 and one line per fault when the
tree breaks a rule). The test suite runs it as the test `layers`.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Lowest first. Folders on one line don't include each other.
LAYERS = [
    ["core", "runtime"],
    ["mime", "reader"],
    ["store", "imap"],
    ["smtp", "records", "http"],
    ["sync", "intel"],
    ["screening"],
    ["api"],
    ["mcp"],
    ["app", "devtool", "bench", "tests"],
]
NOT_CODE = {"ui", "cmake", "scripts", "build", ".git", ".ci", "node_modules"}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
IMPORT = re.compile(r"""(?:^|\n)\s*(?:import|export)\b[^'";]*?\bfrom\s*['"]([^'"]+)['"]|(?:^|\n)\s*import\s*['"]([^'"]+)['"]""")


def layer_of():
    return {folder: n for n, line in enumerate(LAYERS) for folder in line}


def cpp_faults():
    layers = layer_of()
    faults = []
    for entry in sorted(os.listdir(ROOT)):
        if entry in NOT_CODE or entry.startswith(("build", ".")) or not os.path.isdir(os.path.join(ROOT, entry)):
            continue
        for folder, dirs, files in os.walk(os.path.join(ROOT, entry)):
            dirs[:] = [d for d in dirs if d not in NOT_CODE and not d.startswith("build")]
            for name in files:
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, ROOT)
                if entry not in layers:
                    faults.append(f"{rel}: the folder {entry}/ has no place in the layers (scripts/check_layers.py)")
                    break
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    # A path written from the including file's folder ("../api/x.hpp") is the
                    # same include as one from the root.
                    if target.startswith("."):
                        target = os.path.relpath(os.path.normpath(os.path.join(folder, target)), ROOT)
                    top = target.split("/", 1)[0]
                    if "/" not in target or top == entry or not os.path.exists(os.path.join(ROOT, target)):
                        continue
                    if top not in layers:
                        faults.append(f"{rel}: includes {target}, from a folder with no place in the layers")
                    elif layers[top] >= layers[entry]:
                        faults.append(f"{rel}: includes {target}, but {top}/ is not below {entry}/")
    return faults


def ui_faults():
    src = os.path.join(ROOT, "ui", "src")
    if not os.path.isdir(src):
        return []
    graph = {}
    for folder, dirs, files in os.walk(src):
        for name in files:
            if not name.endswith((".ts", ".tsx")) or name.endswith((".test.ts", ".test.tsx", ".d.ts")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            targets = set()
            for m in IMPORT.finditer(text):
                imported = m.group(1) or m.group(2)
                if not imported.startswith("."):
                    continue
                base = os.path.normpath(os.path.join(folder, imported))
                for candidate in (base, base + ".ts", base + ".tsx", os.path.join(base, "index.ts"), os.path.join(base, "index.tsx")):
                    if os.path.isfile(candidate):
                        targets.add(candidate)
                        break
            graph[path] = targets
    # Circles: the strongly connected parts with more than one module (Tarjan, iterative).
    index, low, on_stack, stack, circles = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    part.append(top)
                    if top == node:
                        break
                if len(part) > 1:
                    circles.append(sorted(os.path.relpath(p, ROOT) for p in part))
    return [f"ui modules import each other in a circle: {', '.join(c)}" for c in circles]


def main():
    faults = cpp_faults() + ui_faults()
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/bin/bash
# Prints the include graph of the agent's directories, one edge a line ("a -> b (n includes)"), and fails
# (exit 1) when directories include each other in a circle, listing each circle's directories and the
# include lines that close it. Lower layers must not reach up: see the layout section of the README.
# support and platform are one floor, the ground floor (the containers and the OS seam use each other), so
# edges between the two are printed but close no circle.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# One "from to file" line per include of another agent directory's header.
edges=$(grep -rE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"agent/[^/"]+/' agent |
  sed -E 's|^agent/([^/]+)/([^:]*):.*#[[:space:]]*include[[:space:]]+"agent/([^/"]+)/.*|\1 \3 agent/\1/\2|' |
  awk '$1 != $2')

python3 - "$edges" <<'PY'
import sys
from collections import defaultdict

count = defaultdict(int)
files = defaultdict(set)
for line in sys.argv[1].splitlines():
    src, dst, path = line.split()
    count[(src, dst)] += 1
    files[(src, dst)].add(path)

for (src, dst), n in sorted(count.items()):
    print(f"{src} -> {dst} ({n} include{'s' if n != 1 else ''})")

# Tarjan's strongly connected components, iterative so that no depth limit applies.
floor = {"platform": "support"}
graph = defaultdict(set)
for src, dst in count:
    src, dst = floor.get(src, src), floor.get(dst, dst)
    graph.setdefault(dst, set())
    if src != dst:
        graph[src].add(dst)
index, low, on_stack, stack, circles = {}, {}, set(), [], []
for start in sorted(graph):
    if start in index:
        continue
    work = [(start, iter(sorted(graph[start])))]
    index[start] = low[start] = len(index)
    stack.append(start); on_stack.add(start)
    while work:
        node, children = work[-1]
        child = next(children, None)
        if child is not None:
            if child not in index:
                index[child] = low[child] = len(index)
                stack.append(child); on_stack.add(child)
                work.append((child, iter(sorted(graph[child]))))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
            continue
        work.pop()
        if work:
            low[work[-1][0]] = min(low[work[-1][0]], low[node])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop(); on_stack.discard(top); component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                circles.append(sorted(component))

for component in circles:
    print(f"circle: {' '.join(component)}")
    members = set(component)
    for (src, dst), n in sorted(count.items()):
        if floor.get(src, src) in members and floor.get(dst, dst) in members and floor.get(src, src) != floor.get(dst, dst):
            print(f"  {src} -> {dst} ({n}): {' '.join(sorted(files[(src, dst)]))}")
sys.exit(1 if circles else 0)
PY

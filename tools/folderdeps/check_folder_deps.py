#!/usr/bin/env python3
"""Checks who calls whom between the kernel folders, at link level.

usage: check_folder_deps.py NM MANIFEST RANKS UPWARD [--write]

MANIFEST has one line per kernel library: name, source folder, the
libraries it states and its object files, tab-separated (lists split by
';'). RANKS gives each folder its rank; UPWARD lists the calls from a
folder to one of a higher rank that are still allowed, each edge with its
reason. The check fails when

- a folder uses a function or data of another folder that its CMake
  library does not state (target_link_libraries), or states one it uses
  nothing of;
- a folder has no rank;
- a folder uses something of a higher-ranked folder that UPWARD does not
  list, or UPWARD lists a use that is gone (the list only shrinks);
- an edge of UPWARD has no reason.

--write rewrites UPWARD from the objects: every edge keeps its reason, a
new edge gets a "TODO" reason that the check refuses until someone writes
why the call cannot go through an operation table or a hook instead.
"""
import collections
import subprocess
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

TODO = "TODO: say why this call goes up"


def symbols(nm, objs):
    defined, used = set(), set()
    if not objs:
        return defined, used
    out = subprocess.run([nm, *objs], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TDBRVWCG":
            defined.add(parts[2])
        elif len(parts) == 2 and parts[0] in ("U", "w", "v"):
            used.add(parts[1])
    return defined, used


def read_ranks(path):
    """Folder prefix -> rank; a folder takes the rank of its longest prefix."""
    ranks = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or not parts[1].isdigit():
                raise SystemExit(f"{path}:{n}: want 'FOLDER RANK', got {line!r}")
            ranks[parts[0]] = int(parts[1])
    return ranks


def rank_of(folder, ranks):
    best = None
    for prefix, r in ranks.items():
        if folder == prefix or folder.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, r)
    return best[1] if best else None


def read_upward(path):
    """(lower, higher) -> [reason, set of symbols], in file order."""
    edges = {}
    current = None
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0] in " \t":
                if current is None:
                    raise SystemExit(f"{path}:{n}: a symbol before any edge")
                edges[current][1].add(line.strip())
                continue
            head, sep, reason = line.partition(":")
            lower, arrow, higher = head.partition("->")
            if not sep or not arrow:
                raise SystemExit(f"{path}:{n}: want 'LOWER -> HIGHER: reason', got {line!r}")
            current = (lower.strip(), higher.strip())
            edges[current] = [reason.strip(), set()]
    return edges


def write_upward(path, old, found):
    with open(path) as f:
        header = []
        for line in f:
            if line.startswith("#") or not line.strip():
                header.append(line)
            else:
                break
    with open(path, "w") as f:
        f.writelines(header)
        for edge in sorted(found):
            reason = old.get(edge, [TODO])[0] or TODO
            f.write(f"{edge[0]} -> {edge[1]}: {reason}\n")
            for s in sorted(found[edge]):
                f.write(f"\t{s}\n")


def main():
    args = [a for a in sys.argv[1:] if a != "--write"]
    if len(args) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    nm, manifest, ranks_path, upward_path = args
    folder_of, stated, objs = {}, collections.defaultdict(set), collections.defaultdict(list)
    rows = []
    with open(manifest) as f:
        for line in f:
            name, folder, deps, files = (line.rstrip("\n").split("\t") + [""] * 4)[:4]
            folder_of[name] = folder
            rows.append((name, folder, deps))
            objs[folder] += [o for o in files.split(";") if o.endswith(".o")]
    for name, folder, deps in rows:
        stated[folder] |= {folder_of[d] for d in deps.split(";") if d in folder_of}
        stated[folder].discard(folder)
    owner, uses = {}, {}
    for folder, files in sorted(objs.items()):
        defined, used = symbols(nm, files)
        for s in defined:
            owner.setdefault(s, folder)
        uses[folder] = used
    ranks = read_ranks(ranks_path)
    upward = read_upward(upward_path)

    bad = 0
    calls = collections.defaultdict(lambda: collections.defaultdict(list))  # folder -> other -> symbols
    for folder in sorted(uses):
        for s in sorted(uses[folder]):
            other = owner.get(s)
            if other and other != folder:
                calls[folder][other].append(s)

    for folder in sorted(calls):
        for other, syms in sorted(calls[folder].items()):
            if other not in stated[folder]:
                bad += 1
                more = f" and {len(syms) - 3} more" if len(syms) > 3 else ""
                print(f"{folder} uses {other} ({', '.join(syms[:3])}{more}) but does not state it")
    for folder in sorted(stated):
        for other in sorted(stated[folder] - set(calls[folder])):
            if other in uses:
                bad += 1
                print(f"{folder} states {other} but uses nothing of it: drop it from its target_link_libraries")

    for folder in sorted(uses):
        if rank_of(folder, ranks) is None:
            bad += 1
            print(f"{folder} has no rank: give it one in {ranks_path}")

    found = collections.defaultdict(set)
    for folder in sorted(calls):
        low = rank_of(folder, ranks)
        for other, syms in sorted(calls[folder].items()):
            high = rank_of(other, ranks)
            if low is not None and high is not None and high > low:
                found[(folder, other)] |= set(syms)

    if "--write" in sys.argv[1:]:
        write_upward(upward_path, upward, found)
        print(f"wrote {upward_path}: {len(found)} upward edges")
        return 0

    for edge, syms in sorted(found.items()):
        listed = upward.get(edge, [None, set()])[1]
        new = sorted(syms - listed)
        if new:
            bad += 1
            what = "a call up that" if edge in upward else "an edge up that"
            print(f"{edge[0]} calls {edge[1]} ({', '.join(new)}) from a lower rank: {what} {upward_path} "
                  f"does not list (use an operation table or a registration hook, or list it with its reason)")
    for edge, (reason, listed) in sorted(upward.items()):
        gone = sorted(listed - found.get(edge, set()))
        if gone:
            bad += 1
            print(f"{upward_path} lists {edge[0]} -> {edge[1]} ({', '.join(gone)}), no longer called: delete it")
        if not reason or reason == TODO:
            bad += 1
            print(f"{upward_path}: {edge[0]} -> {edge[1]} has no reason")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

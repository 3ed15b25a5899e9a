#!/usr/bin/env python3
"""Checks every README's "may include" table against the targets' CMake links.

A table whose header has a column "may include" and a column "target" names,
in each row, one or more targets (in backticks) and what they may link. The
check fails when a target links one of ours that its row does not allow, or
when a row allows one of ours that none of its targets links (a stale claim).

Names in the "may include" cell: a target's name, or a short name that is
the end of a target's name after a dash ("format" for `pst-format`,
"jobs" for `quellbox-jobs`; of several, the shortest: "export" is
`pst-export`). Words in parentheses are notes
("(private)") or libraries not of this repository ("(zlib, ICU)") and are
not checked. "nothing of ours" allows none; "the PST libraries" allows every
`pst-<layer>` library and "everything above" every target of the rows above,
without claiming that each is linked. A row's targets may link each other.

Usage: readme_links.py LINKS_JSON ROOT [README ...]
LINKS_JSON maps each of our targets to its direct links (LINK_LIBRARIES), as
the build writes it; without README arguments every README.md under ROOT is read.
"""
import json
import pathlib
import re
import sys

PST_LIBRARIES = {"pst-format", "pst-reader", "pst-writer", "pst-mail", "pst-view", "pst-export"}


def link_name(item):
    # $<LINK_ONLY:x> and the like wrap a plain name.
    while True:
        m = re.fullmatch(r"\$<[A-Z_]+:(.*)>", item)
        if not m:
            return item
        item = m.group(1)


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def tables(text):
    """Yields (header cells, [(line number, row cells)]) for each table."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].lstrip().startswith("|") and i + 1 < len(lines) and re.match(r"^\s*\|[\s:|-]+\|\s*$", lines[i + 1]):
            header = [c.lower() for c in cells(lines[i])]
            rows = []
            j = i + 2
            while j < len(lines) and lines[j].lstrip().startswith("|"):
                rows.append((j + 1, cells(lines[j])))
                j += 1
            yield header, rows
            i = j
        else:
            i += 1


def resolve(word, targets):
    if word in targets:
        return word
    # Of several ("export": pst-export, pst-engine-export) the shortest.
    ends = sorted((t for t in targets if t.endswith("-" + word)), key=len)
    if len(ends) > 1 and len(ends[0]) == len(ends[1]):
        return None
    return ends[0] if ends else None


def check_readme(path, links, out):
    failures = 0
    ours = set(links)
    text = path.read_text(encoding="utf-8")
    for header, rows in tables(text):
        if "may include" not in header or "target" not in header:
            continue
        target_at, allowed_at = header.index("target"), header.index("may include")
        above = set()
        for number, row in rows:
            where = f"{path}:{number}"
            if len(row) <= max(target_at, allowed_at):
                continue
            row_targets = [t for t in re.findall(r"`([^`]+)`", row[target_at]) if t in ours]
            named = re.findall(r"`([^`]+)`", row[target_at])
            unknown = [t for t in named if t not in ours]
            if unknown:
                out.append(f"{where}: no target {', '.join(unknown)} in the build")
                failures += 1
            cell = row[allowed_at]
            explicit, umbrella = set(), set()
            if "nothing of ours" in cell:
                cell = cell.replace("nothing of ours", "")
            if "the PST libraries" in cell:
                umbrella |= PST_LIBRARIES
                cell = cell.replace("the PST libraries", "")
            if "everything above" in cell:
                umbrella |= above
                cell = cell.replace("everything above", "")
            cell = re.sub(r"\([^)]*\)", "", cell).replace("`", "")
            for word in re.split(r"[,;]|\band\b", cell):
                word = word.strip()
                if not word:
                    continue
                target = resolve(word, ours)
                if target is None:
                    out.append(f"{where}: \"{word}\" names no one target")
                    failures += 1
                else:
                    explicit.add(target)
            allowed = explicit | umbrella | set(row_targets)
            linked_by_row = set()
            for target in row_targets:
                linked = {link_name(l) for l in links[target]} & ours
                linked_by_row |= linked
                for extra in sorted(linked - allowed):
                    out.append(f"{where}: {target} links {extra}, which its row does not allow")
                    failures += 1
            for stale in sorted(explicit - linked_by_row - set(row_targets)):
                out.append(f"{where}: the row allows {stale}, which none of {', '.join(row_targets)} links")
                failures += 1
            above |= set(row_targets)
    return failures


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    links = json.loads(pathlib.Path(argv[1]).read_text())
    root = pathlib.Path(argv[2])
    readmes = [pathlib.Path(p) for p in argv[3:]] or sorted(
        p for p in root.rglob("README.md") if not any(part.startswith("build") or part == "node_modules" for part in p.parts))
    out = []
    failures = sum(check_readme(p, links, out) for p in readmes)
    for line in out:
        print(line)
    print(f"{len(readmes)} READMEs read, {failures} wrong rows" if failures else f"{len(readmes)} READMEs read, every row true")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

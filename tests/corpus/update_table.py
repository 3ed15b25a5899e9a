#!/usr/bin/env python3
"""Brings tests/corpus/expectations.json up to date from a recorded run.

    QUELLBOX_CORPUS_RECORD=/tmp/corpus ctest --test-dir build -R corpus-tests -j3
    tests/corpus/update_table.py /tmp/corpus

Each case's observed results replace its row; the row's "known" gaps are kept
and its "notes" as they were. A folder that is short of a peer and not yet known is listed on
standard error: give it a reason in "known" (or fix the fault) by hand.
"""
import json
import pathlib
import sys

table_path = pathlib.Path(__file__).with_name("expectations.json")
table = json.loads(table_path.read_text()) if table_path.exists() else {}
for record in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    r = json.loads(record.read_text())
    section = table.setdefault(r["section"], {})
    row = dict(r["observed"])
    known = section.get(r["file"], {}).get("known")
    if known:
        row["known"] = known
    notes = section.get(r["file"], {}).get("notes")
    if notes:
        row["notes"] = notes
    section[r["file"]] = row
    for folder, counts in row.get("folders", {}).items():
        if counts.get("short") and folder not in (known or {}) and "*" not in (known or {}):
            print(f"{r['file']}: {folder} is short of a peer: {counts}", file=sys.stderr)
table_path.write_text(json.dumps(table, indent=1, sort_keys=True, ensure_ascii=False) + "\n")

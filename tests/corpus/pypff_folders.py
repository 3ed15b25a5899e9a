"""Prints, as one JSON object, what python3-pypff (libpff) reads in every
folder of a store from its root: messages, attachments and their bytes per
folder path (an embedded message counts as an attachment without bytes).
Paths below the top of the personal folders are relative to it ("" is the
top itself); folders beside it are "<root>/NAME". Unlike
pffexport it skips no item for its type (pffexport leaves out free/busy
items), so an item at the root of a store is seen too."""
import json
import pathlib
import sys

import pypff

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "engine"))
from pypff_summary import attach_method  # noqa: E402

TOPS = ("Top of Personal Folders", "Top of Outlook data file")


def walk(folder, path, out):
    row = out.setdefault(path, {"messages": 0, "attachments": 0, "attachment_bytes": 0})
    for i in range(folder.number_of_sub_messages):
        row["messages"] += 1
        try:
            m = folder.get_sub_message(i)
            for a in range(m.number_of_attachments):
                att = m.get_attachment(a)
                row["attachments"] += 1
                # An embedded message's "bytes" are its node's heap as laid
                # out, which a copy lays out anew: they are not counted.
                if attach_method(att) != 5:
                    row["attachment_bytes"] += att.size or 0
        except (IOError, OSError):
            row.setdefault("unreadable", 0)
            row["unreadable"] += 1
    for i in range(folder.number_of_sub_folders):
        sub = folder.get_sub_folder(i)
        walk(sub, (path + "/" if path else "") + (sub.name or ""), out)


def main():
    out = {}
    f = pypff.file()
    try:
        f.open(sys.argv[1])
        root = f.get_root_folder()
    except (IOError, OSError) as e:
        print(json.dumps({"error": str(e).splitlines()[0] if str(e) else "unreadable"}))
        return
    for i in range(root.number_of_sub_folders):
        sub = root.get_sub_folder(i)
        if sub.name in TOPS:
            walk(sub, "", out)
        else:
            walk(sub, "<root>/" + (sub.name or ""), out)
    if root.number_of_sub_messages:
        out["<root>"] = {"messages": root.number_of_sub_messages, "attachments": 0, "attachment_bytes": 0}
    print(json.dumps(out, sort_keys=True))


main()

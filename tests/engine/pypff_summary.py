"""Prints what python3-pypff finds in a PST (given several, each summary
follows a line "== PATH"): every folder below the top of
the personal folders with its message count, and per message its subject,
plain body and the sizes and bytes' digest of its attachments, one line
each, so two files can be compared as text. An embedded message is listed
without bytes: what libpff reads as its data is the node's heap as laid out,
which a copy lays out anew (the pffexport test compares its contents)."""
import hashlib
import sys

import pypff


def text(value):
    if value is None:
        return ""
    if isinstance(value, bytes):
        return hashlib.sha256(value).hexdigest()
    return value


def attach_method(att):
    for record_set in att.record_sets:
        for entry in record_set.entries:
            if entry.entry_type == 0x3705:
                return entry.get_data_as_integer()
    return None


def walk(folder, path, out):
    out.append("folder %r %d" % (path, folder.number_of_sub_messages))
    # libpff lists a folder's messages in the order of their NIDs, which a
    # copy gives anew; the lines are sorted instead.
    lines = []
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        line = "  message %r body %s" % (m.subject, text(m.plain_text_body))
        for a in range(m.number_of_attachments):
            att = m.get_attachment(a)
            if attach_method(att) == 5:
                line += " embedded"
                continue
            size = att.size or 0
            data = att.read_buffer(size) if size else b""
            line += " att %d %s" % (size, hashlib.sha256(data).hexdigest())
        lines.append(line)
    out.extend(sorted(lines))
    names = []
    for i in range(folder.number_of_sub_folders):
        sub = folder.get_sub_folder(i)
        names.append((sub.name or "", sub))
    for name, sub in sorted(names, key=lambda n: n[0]):
        walk(sub, path + "/" + name, out)


def summary(path):
    f = pypff.file()
    f.open(path)
    root = f.get_root_folder()
    top = None
    for i in range(root.number_of_sub_folders):
        sub = root.get_sub_folder(i)
        if sub.name in ("Top of Personal Folders", "Top of Outlook data file"):
            top = sub
    out = []
    if top is not None:
        walk(top, "", out)
    return "\n".join(out)


def main():
    paths = sys.argv[1:]
    if len(paths) == 1:
        print(summary(paths[0]))
        return
    for path in paths:
        print("== " + path)
        print(summary(path))


if __name__ == "__main__":
    main()

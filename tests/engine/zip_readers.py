#!/usr/bin/env python3
"""Independent readers on an archive the engine exported: ZIP FORMAT.

Prints one JSON list, a message an element, in archive order:
{"entry", "subject", "from", "attachments": ["name:size" | "rfc822"]}.
EML entries are read by Python's email package with its strict policy, an
MBOX entry (saved to a file first) by the mailbox module, MSG entries by
olefile (subject and sender from their value streams, attachments as
storages). A parse that reports defects prints them and exits 1."""
import email
import email.policy
import json
import mailbox
import sys
import tempfile
import zipfile
from pathlib import Path

import olefile

archive, fmt = sys.argv[1], sys.argv[2]
out = []
defects = []


def attachments(msg):
    found = []
    for part in msg.iter_parts() if msg.is_multipart() else []:
        ctype = part.get_content_type()
        if ctype == "message/rfc822":
            found.append("rfc822")
        elif part.is_multipart():
            found.extend(attachments(part))
        elif part.get_filename():
            found.append(f"{part.get_filename()}:{len(part.get_payload(decode=True))}")
    return found


def summary(entry, msg):
    if msg.defects:
        defects.append(f"{entry}: {msg.defects}")
    sender = msg["from"].addresses[0].addr_spec if msg["from"] and msg["from"].addresses else ""
    return {"entry": entry, "subject": str(msg["subject"] or ""), "from": sender, "attachments": attachments(msg)}


def ole_text(ole, tag, storage=""):
    name = (storage + "/" if storage else "") + f"__substg1.0_{tag}001F"
    return ole.openstream(name).read().decode("utf-16-le").rstrip("\0") if ole.exists(name) else ""


strict = lambda f: email.message_from_binary_file(f, policy=email.policy.strict)
with zipfile.ZipFile(archive) as z, tempfile.TemporaryDirectory() as tmp:
    for info in z.infolist():
        if info.is_dir():
            continue
        data = z.read(info)
        if fmt == "eml":
            out.append(summary(info.filename, email.message_from_bytes(data, policy=email.policy.strict)))
        elif fmt == "mbox":
            path = Path(tmp) / "box.mbox"
            path.write_bytes(data)
            for msg in mailbox.mbox(path, factory=strict, create=False):
                out.append(summary(info.filename, msg))
        else:
            path = Path(tmp) / "one.msg"
            path.write_bytes(data)
            ole = olefile.OleFileIO(str(path))
            storages = [e for e in ole.listdir(streams=False, storages=True) if len(e) == 1 and e[0].startswith("__attach")]
            parts = []
            for s in sorted(storages):
                if ole.exists(f"{s[0]}/__substg1.0_3701000D"):
                    parts.append("rfc822")
                else:
                    name = ole_text(ole, "3707", s[0]) or ole_text(ole, "3704", s[0])
                    stream = f"{s[0]}/__substg1.0_37010102"
                    size = len(ole.openstream(stream).read()) if ole.exists(stream) else 0
                    parts.append(f"{name}:{size}")
            sender = ole_text(ole, "5D01") or ole_text(ole, "0C1F")
            out.append({"entry": info.filename, "subject": ole_text(ole, "0037"), "from": sender.lower(),
                        "attachments": parts})
            ole.close()

print(json.dumps(out))
for d in defects:
    print(d, file=sys.stderr)
sys.exit(1 if defects else 0)

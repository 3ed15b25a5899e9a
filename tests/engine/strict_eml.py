#!/usr/bin/env python3
"""Python's email package, strict policy, on every message of an archive the
engine exported: ZIP FORMAT (eml or mbox).

Each message, and each message attached inside it (message/rfc822), must
parse without a defect, must have From and Date, and its From, Sender,
To, Cc, Bcc, Reply-To and Date fields must parse without one (the parser
finds a header's defects only when the header is read). Prints one JSON
object {"messages": N, "faults": ["entry: what", ...]}; exits 1 with any
fault."""
import email
import email.policy
import json
import mailbox
import sys
import tempfile
import zipfile
from pathlib import Path

archive, fmt = sys.argv[1], sys.argv[2]
faults = []
count = 0
ADDRESS_FIELDS = ("from", "sender", "to", "cc", "bcc", "reply-to")


def check(entry, msg, depth=0):
    global count
    count += 1
    where = entry if depth == 0 else f"{entry} (attached message, level {depth})"
    for defect in msg.defects:
        faults.append(f"{where}: {defect!r}")
    for name in ("from", "date"):
        if msg[name] is None:
            faults.append(f"{where}: no {name.capitalize()}")
    for name in ADDRESS_FIELDS + ("date",):
        for value in msg.get_all(name) or []:
            for defect in getattr(value, "defects", ()):
                faults.append(f"{where}: {name}: {defect!r} in {str(value)[:200]!r}")
    sender = msg["from"]
    if sender is not None and not getattr(sender, "defects", ()):
        mailboxes = [a for g in sender.groups for a in g.addresses] if hasattr(sender, "groups") else []
        if not mailboxes:
            faults.append(f"{where}: From names no mailbox: {str(sender)[:200]!r}")
    for part in msg.walk():
        if part is msg:
            continue
        for defect in part.defects:
            faults.append(f"{where}: part {part.get_content_type()}: {defect!r}")
        if part.get_content_type() == "message/rfc822" and part.is_multipart():
            for inner in part.get_payload():
                check(entry, inner, depth + 1)


def parse(data):
    try:
        return email.message_from_bytes(data, policy=email.policy.strict), None
    except Exception as e:  # strict raises on the first defect it meets while parsing
        return None, repr(e)


def texts(archive, fmt):
    """(entry, bytes) of every message: an EML entry whole, an MBOX's one by one."""
    with zipfile.ZipFile(archive) as z, tempfile.TemporaryDirectory() as tmp:
        for info in (i for i in z.infolist() if not i.is_dir()):
            if fmt == "eml":
                yield info.filename, z.read(info)
                continue
            path = Path(tmp) / "box.mbox"
            path.write_bytes(z.read(info))
            box = mailbox.mbox(path, create=False)
            for i, key in enumerate(box.keys()):
                yield f"{info.filename} #{i + 1}", box.get_bytes(key)


for entry, text in texts(archive, fmt):
    msg, error = parse(text)
    if msg is None:
        faults.append(f"{entry}: {error}")
    else:
        check(entry, msg)

print(json.dumps({"messages": count, "faults": faults}))
sys.exit(1 if faults else 0)

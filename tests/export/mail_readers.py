#!/usr/bin/env python3
"""Independent readers on the mail files a test wrote into DIR.

expected.txt holds one line a message: index, subject, sender address, then
one field an attachment ("name:size", or "rfc822" for an attached message).
Python's email package (strict policy) reads each i.eml, the mailbox module
reads all.mbox, olefile reads each i.msg. Exit 1 on any disagreement."""
import email
import email.policy
import mailbox
import sys
from pathlib import Path

import olefile

root = Path(sys.argv[1])
failures = []


def fail(text):
    failures.append(text)


def attachments(msg):
    out = []
    for part in msg.iter_parts() if msg.is_multipart() else []:
        ctype = part.get_content_type()
        if ctype == "message/rfc822":
            out.append("rfc822")
        elif part.is_multipart():
            out.extend(a for a in attachments(part))
        elif part.get_filename():
            out.append(f"{part.get_filename()}:{len(part.get_payload(decode=True))}")
    return out


expected = []
for line in (root / "expected.txt").read_text(encoding="utf-8").splitlines():
    fields = line.split("\t")
    expected.append((fields[0], fields[1], fields[2], fields[3:]))

for index, subject, sender, parts in expected:
    with open(root / f"{index}.eml", "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.strict)
    if msg.defects:
        fail(f"{index}.eml: defects {msg.defects}")
    if str(msg["subject"] or "") != subject:
        fail(f"{index}.eml: subject {msg['subject']!r} != {subject!r}")
    got_sender = msg["from"].addresses[0].addr_spec if msg["from"] else ""
    if got_sender != sender:
        fail(f"{index}.eml: sender {got_sender!r} != {sender!r}")
    if sorted(attachments(msg)) != sorted(parts):
        fail(f"{index}.eml: attachments {attachments(msg)} != {parts}")

box = mailbox.mbox(root / "all.mbox", create=False,
                   factory=lambda f: email.message_from_binary_file(f, policy=email.policy.strict))
subjects = [str(m["subject"] or "") for m in box]
if subjects != [e[1] for e in expected]:
    fail(f"all.mbox: subjects {subjects} != {[e[1] for e in expected]}")

for index, subject, sender, parts in expected:
    path = root / f"{index}.msg"
    if not olefile.isOleFile(str(path)):
        fail(f"{index}.msg: not a compound file")
        continue
    ole = olefile.OleFileIO(str(path))
    if not ole.exists("__properties_version1.0"):
        fail(f"{index}.msg: no property stream")
    if subject:
        got = ole.openstream("__substg1.0_0037001F").read().decode("utf-16-le").rstrip("\0")
        if not got.endswith(subject):
            fail(f"{index}.msg: subject {got!r} does not end in {subject!r}")
    attach = [e for e in ole.listdir(streams=False, storages=True) if len(e) == 1 and e[0].startswith("__attach")]
    if len(attach) != len(parts):
        fail(f"{index}.msg: {len(attach)} attachment storages, expected {len(parts)}")
    ole.close()

for f in failures:
    print(f)
print(f"{len(expected) * 3 + 1 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)

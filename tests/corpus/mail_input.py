"""Prints, as one JSON object, what independent readers find in one mail
file: {"messages": N, "attachments": K}. EML by Python's email package
(default policy: the input is another program's, read as leniently as a
mail client would), MBOX by the mailbox module, MSG by olefile (attachment
storages). An attachment is a part with a file name or an attached message;
a message attached inside an MSG counts as one attachment."""
import email
import email.policy
import json
import mailbox
import sys

import olefile


def attachments(msg):
    n = 0
    for part in msg.iter_parts() if msg.is_multipart() else []:
        if part.get_content_type() == "message/rfc822":
            n += 1
        elif part.is_multipart():
            n += attachments(part)
        elif part.get_filename():
            n += 1
    return n


path = sys.argv[1]
with open(path, "rb") as f:
    head = f.read(8)
if head.startswith(b"\xd0\xcf\x11\xe0"):
    ole = olefile.OleFileIO(path)
    storages = {e[0] for e in ole.listdir(streams=True, storages=True) if e and e[0].startswith("__attach")}
    print(json.dumps({"messages": 1, "attachments": len(storages)}))
elif head.startswith(b"From "):
    box = mailbox.mbox(path, factory=lambda f: email.message_from_binary_file(f, policy=email.policy.default), create=False)
    msgs = list(box)
    print(json.dumps({"messages": len(msgs), "attachments": sum(attachments(m) for m in msgs)}))
else:
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    print(json.dumps({"messages": 1, "attachments": attachments(msg)}))

# What python3-pypff reads in a PST: every folder's path and item count, and
# per message its subject, plain body and attachment bytes (as SHA-256).
import hashlib
import json
import sys

import pypff


def digest(data):
    return hashlib.sha256(data or b"").hexdigest()[:16]


def attach_method(attachment):
    for record_set in attachment.record_sets:
        for entry in record_set.entries:
            if entry.entry_type == 0x3705:
                return entry.data_as_integer
    return None


def dump(folder, path, out):
    out.append(f"folder {path} items={folder.number_of_sub_messages}")
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        body = m.plain_text_body or b""
        out.append(f"  message {json.dumps(m.subject)} body={digest(body)} attachments={m.number_of_attachments}")
        for a in range(m.number_of_attachments):
            att = m.get_attachment(a)
            size = att.get_size()
            if attach_method(att) == 5:
                # An embedded message: its bytes are the node's own layout,
                # which a writer chooses; what it holds is read as items.
                out.append("    attachment embedded")
                continue
            data = att.read_buffer(size) if size else b""
            out.append(f"    attachment size={size} {digest(data)}")
    # Subfolders by name: their order is the hierarchy table's, which the
    # copying side chooses.
    for sub in sorted(folder.sub_folders, key=lambda s: s.name):
        dump(sub, f"{path}/{sub.name}", out)


f = pypff.file()
f.open(sys.argv[1])
lines = []
dump(f.get_root_folder(), "", lines)
print("\n".join(lines))

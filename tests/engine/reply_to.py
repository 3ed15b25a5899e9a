#!/usr/bin/env python3
"""Reply-To as independent readers find it in a copy, set against the
mail file it came from.

    reply_to.py SOURCE COPY

SOURCE is an EML, whose Reply-To Python's email (default policy) reads:
every mailbox in order, a group's members in its place; or an MSG, whose
PidTagReplyRecipientEntries (0x004F) and PidTagReplyRecipientNames (0x0050)
olefile reads. COPY is
    a PST (by its name), whose one message libpff (python3-pypff) reads:
        0x004F, decoded here as a FlatEntryList of one-off entry IDs, must
        give each mailbox's name (its address where it has none), the type
        SMTP and its address; 0x0050 the names joined by "; ";
    an MSG: the same, read by olefile;
    an EML: Python's email (strict policy) must read the same mailboxes,
        names and addresses, in the same order.

Prints one JSON object {"source": [...], "read": [...], "faults": [...]};
exits 1 with any fault."""
import email
import email.policy
import json
import struct
import sys

ONE_OFF = bytes.fromhex("812B1FA4BEA310199D6E00DD010F5402")


def mailboxes(data, policy):
    msg = email.message_from_bytes(data, policy=policy)
    field = msg["reply-to"]
    if field is None:
        return []
    return [[a.display_name, a.addr_spec] for g in field.groups for a in g.addresses]


def strings(data, unicode):
    """The NUL-terminated strings of a one-off entry ID's tail."""
    out = []
    if unicode:
        at = 0
        while at + 1 < len(data):
            end = at
            while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
                end += 2
            out.append(data[at:end].decode("utf-16-le", "replace"))
            at = end + 2
    else:
        out = [s.decode("utf-8", "replace") for s in data.split(b"\0")[:-1]]
    return out


def flat_entry_list(data, faults):
    count, size = struct.unpack_from("<II", data, 0)
    if 8 + size != len(data):
        faults.append(f"FlatEntryList: {size} bytes of entries in a value of {len(data)}")
    entries, at = [], 8
    for i in range(count):
        (cb,) = struct.unpack_from("<I", data, at)
        entry = data[at + 4:at + 4 + cb]
        at += 4 + (cb + 3) // 4 * 4
        if entry[:4] != b"\0\0\0\0" or entry[4:20] != ONE_OFF:
            faults.append(f"entry {i + 1} is not a one-off entry ID: {entry[:20].hex()}")
            continue
        version, flags = struct.unpack_from("<HH", entry, 20)
        if version != 0 or flags != 0x8001:
            faults.append(f"entry {i + 1}: version {version}, flags 0x{flags:04X}, not 0 and 0x8001")
        texts = strings(entry[24:], flags & 0x8000)
        if len(texts) != 3:
            faults.append(f"entry {i + 1}: {len(texts)} strings, not 3: {texts!r}")
            continue
        entries.append(texts)
    if at != len(data):
        faults.append(f"the entries end at {at}, the value at {len(data)}")
    return entries


def from_store(path, faults):
    import pypff

    f = pypff.file()
    f.open(path)
    found = []

    def walk(folder):
        for i in range(folder.number_of_sub_messages):
            found.append(folder.get_sub_message(i))
        for i in range(folder.number_of_sub_folders):
            walk(folder.get_sub_folder(i))

    walk(f.get_root_folder())
    if len(found) != 1:
        faults.append(f"{len(found)} messages in the store, not 1")
        return None, None
    values = {}
    for record_set in found[0].record_sets:
        for entry in record_set.entries:
            if entry.entry_type in (0x004F, 0x0050):
                values[entry.entry_type] = entry
    names = values.get(0x0050)
    names = names.get_data_as_string() if names is not None else None
    entries = values.get(0x004F)
    return (flat_entry_list(entries.data, faults) if entries is not None else None), names


def from_msg(path, faults):
    import olefile

    ole = olefile.OleFileIO(path)
    entries = ole.openstream("__substg1.0_004F0102").read() if ole.exists("__substg1.0_004F0102") else None
    names = None
    for suffix, codec in (("001F", "utf-16-le"), ("001E", "utf-8")):
        if ole.exists("__substg1.0_0050" + suffix):
            names = ole.openstream("__substg1.0_0050" + suffix).read().decode(codec, "replace").rstrip("\0")
    return (flat_entry_list(entries, faults) if entries is not None else None), names


def as_mailboxes(entries):
    """Entries as a mail file's mailboxes: a name that is the address is none."""
    return [["" if name == address else name, address] for name, _, address in entries or []]


def main():
    source_path, copy_path = sys.argv[1:3]
    faults = []
    if source_path.endswith(".msg"):
        entries, names = from_msg(source_path, faults)
        source = as_mailboxes(entries)
    else:
        with open(source_path, "rb") as f:
            source = mailboxes(f.read(), email.policy.default)
        entries = [[name or address, "SMTP", address] for name, address in source]
        names = "; ".join(e[0] for e in entries) if entries else None
    if copy_path.endswith(".eml"):
        with open(copy_path, "rb") as f:
            read = mailboxes(f.read(), email.policy.strict)
        if read != source:
            faults.append(f"Reply-To {read!r}, not {source!r}")
    else:
        got, got_names = (from_msg if copy_path.endswith(".msg") else from_store)(copy_path, faults)
        read = {"entries": got, "names": got_names}
        if (got or []) != (entries or []):
            faults.append(f"entries {got!r}, not {entries!r}")
        if got_names != names:
            faults.append(f"names {got_names!r}, not {names!r}")
    print(json.dumps({"source": source, "read": read, "faults": faults}, ensure_ascii=False))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()

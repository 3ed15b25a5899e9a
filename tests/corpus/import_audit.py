#!/usr/bin/python3
"""What an import of every real mail file holds, message by message, against
what independent readers find in the file itself.

usage: import_audit.py ENGINE FIXTURES TABLE [--record] [--only SUBSTRING]

Each mail file of FIXTURES (msg/, eml/, mbox/, corpus/mail/) is imported
alone into a store of its own. The file is read by Python's own readers:
`email` with its default policy (as leniently as a mail client reads) for an
EML and each message of an MBOX (the mailbox module), olefile for an MSG (its
property streams and the storages of its recipients and attachments). The
store is read by libpff (python3-pypff), and by pffexport (`-m all -f all`)
for the recipients and the attached messages, which pypff does not give
(export_audit.py's readers, shared). Only what a format forces is
normalised: line endings, white space at the ends of lines and of a text,
the charset of a text (both sides compared as decoded text), whole seconds
where a Date header gives the time.

The fields: subject, sender (address, name), from (who the message is sent
for), recipients, reply_to, body, html, rtf (MSG), attachments (names and
bytes), attached (each attached message's subject, body and attachments),
message_id, in_reply_to, date (submit and delivery time) and importance (and
the priority an MSG gives).

Every field of every message that differs must be named in TABLE's
"accepted" list with its reason (keys, each matched when given: "file",
"subject", "in_file" and "in_store" (the values as JSON) as regular
expressions, "format" and "field" as comma-separated lists); an accepted
entry that covers nothing fails too. It prints, per format and field, how
many messages agree, and ends with "N passed, N failed". --record prints
every difference as JSON instead of judging them; --only TEXT audits the
files whose path holds TEXT.
"""
import collections
import concurrent.futures
import datetime
import email
import email.policy
import email.utils
import json
import mailbox
import pathlib
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import export_audit as ea  # noqa: E402  (exits 77 where pypff or olefile is missing)
import olefile  # noqa: E402

FORMATS = ea.FORMATS
FIELDS = ("found", "subject", "sender", "sender_name", "from", "recipients", "reply_to", "body", "html", "rtf",
          "attachments", "attached", "message_id", "in_reply_to", "date", "importance")
# A one-off entry ID's provider (an address written out in the ID itself).
ONE_OFF = bytes.fromhex("812B1FA4BEA310199D6E00DD010F5402")


# ---- what both sides share: MAPI values read the same way ----

def person(addr, name):
    addr = ea.address(addr)
    return "%s:%s" % (addr if "@" in addr else "", ea.one_line(name))


def flat_entries(data):
    """The people of a FlatEntryList (PidTagReplyRecipientEntries): a
    one-off entry ID gives a name and an address, any other entry ID only
    that it is there."""
    out = []
    if not data or len(data) < 8:
        return out
    count = struct.unpack_from("<I", data, 0)[0]
    at = 8
    for _ in range(count):
        if at + 4 > len(data):
            break
        n = struct.unpack_from("<I", data, at)[0]
        eid = data[at + 4:at + 4 + n]
        at += 4 + (n + 3) // 4 * 4
        if len(eid) < 24 or eid[4:20] != ONE_OFF:
            out.append("entry:")
            continue
        flags = struct.unpack_from("<H", eid, 22)[0]
        rest = eid[24:]
        if flags & 0x8000:
            fields = rest.decode("utf-16-le", "replace").split("\0")
        else:
            fields = rest.decode("cp1252", "replace").split("\0")
        fields += ["", "", ""]
        out.append(person(fields[2], fields[0]))
    return out


def reply_to(names, entries):
    """Who replies go to: the entries where there are any, else the names
    (PidTagReplyRecipientNames, separated by ";")."""
    people = flat_entries(entries)
    if people:
        return sorted(people)
    return sorted(person("", n) for n in (names or "").split(";") if n.strip())


def importance(level):
    return {0: "low", 2: "high"}.get(level, "")


def seconds(filetime):
    return (filetime - ea.EPOCH) // ea.SECOND if filetime else None


# ---- the store, as libpff and pffexport read it ----

def store_message(m, pff_dir):
    s = ea.source_message(m, pff_dir)
    es = ea.entries(m)
    smtp = ea.entry_text(es, 0x5D02) or ea.entry_text(es, 0x0065)
    s["from"] = person(smtp, ea.entry_text(es, 0x0042))
    s["reply_to"] = reply_to(ea.entry_text(es, 0x0050), es[0x004F].data if 0x004F in es else b"")
    s["message_id"], s["in_reply_to"] = s["ids"][0], s["ids"][1]
    s["priority"] = ea.entry_int(es, 0x0026) or 0
    s["date"] = {k: s["times"][k] for k in ("submit", "delivery")}
    return s


def read_store(store, work):
    messages = []
    for msgs in ea.read_source(store, work, store_message)[0].values():
        messages.extend(msgs)
    return messages


# ---- the file: Python's email and olefile ----

def mail_date(value):
    """Whole seconds of a date in RFC 5322 form; one without a zone (-0000)
    is UTC, as the RFC has it."""
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError, IndexError):
        return None
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    return int(when.timestamp())


def mail_message(msg):
    e = ea.eml_message(msg)

    def people(header):
        try:
            return list(msg[header].addresses) if msg[header] else []
        except (AttributeError, IndexError, TypeError):
            return []

    sender = (people("sender") or people("from"))[:1]
    e["sender"] = ea.address(sender[0].addr_spec) if sender else ""
    e["sender_name"] = ea.one_line(sender[0].display_name) if sender else ""
    first = people("from")[:1]
    e["from"] = person(first[0].addr_spec, first[0].display_name) if first else ":"
    e["reply_to"] = sorted(person(a.addr_spec, a.display_name) for a in people("reply-to"))
    e["message_id"], e["in_reply_to"] = e["ids"][0], e["ids"][1]
    # Importance, else X-Priority's digit (1 and 2 high, 4 and 5 low).
    level = {"high": 2, "low": 0}.get(e["importance"], 1)
    if not e["importance"]:
        digit = ea.one_line(str(msg["x-priority"] or ""))[:1]
        level = 2 if digit in ("1", "2") else 0 if digit in ("4", "5") else 1
    e["importance"] = importance(level)
    raw = {k.lower(): str(v) for k, v in reversed(list(msg.raw_items()))}
    submit = mail_date(raw["date"]) if "date" in raw else None
    received = raw.get("received", "")
    delivery = mail_date(received.rpartition(";")[2]) if ";" in received else None
    e["date"] = {"submit": submit, "delivery": delivery if delivery is not None else submit}
    return e


def msg_file(ole):
    e = ea.msg_message(ole)
    props = ea.ole_prop_stream(ole, "", True)
    smtp = ea.ole_text(ole, "", 0x5D02) or ea.ole_text(ole, "", 0x0065)
    e["from"] = person(smtp, ea.ole_text(ole, "", 0x0042))
    entries = "__substg1.0_004F0102"
    e["reply_to"] = reply_to(ea.ole_text(ole, "", 0x0050), ole.openstream(entries).read() if ole.exists(entries) else b"")
    e["message_id"], e["in_reply_to"] = e["ids"][0], e["ids"][1]
    priority = struct.unpack_from("<i", props[0x00260003])[0] if 0x00260003 in props else 0
    e["priority"] = priority
    e["date"] = dict(e["times"])
    return e


def format_of(path):
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"\xd0\xcf\x11\xe0"):
        return "msg"
    return "mbox" if head.startswith(b"From ") else "eml"


def read_file(path, fmt):
    if fmt == "msg":
        with olefile.OleFileIO(path) as ole:
            return [msg_file(ole)]
    if fmt == "mbox":
        box = mailbox.mbox(path, factory=lambda f: email.message_from_binary_file(f, policy=email.policy.default),
                           create=False)
        return [mail_message(m) for m in box]
    with open(path, "rb") as f:
        return [mail_message(email.message_from_binary_file(f, policy=email.policy.default))]


# ---- comparing ----

def differences(f, s, fmt):
    diffs = []
    for field in FIELDS[1:]:
        if field == "rtf" and fmt != "msg":
            continue  # MIME has no compressed RTF: it comes only from a winmail.dat
        want, got = f[field], s[field]
        if field == "sender":
            # Where there is no Internet address, the name is all there is.
            want, got = ("" if v.startswith("name:") else v for v in (want, got))
        if field == "importance" and fmt == "msg":
            want, got = [want, f["priority"]], [got, s["priority"]]  # PidTagPriority beside it
        if field == "date":
            if fmt == "msg":
                # An MSG's times are FILETIMEs, as a store's: kept as they are.
                got = {k: got[k] for k in want}
            else:
                got = {k: seconds(v) for k, v in got.items()}
        if want == got:
            continue
        if isinstance(want, list):
            # Of a list, what is only on one side: the rest agrees.
            a, b = collections.Counter(want), collections.Counter(got)
            want, got = sorted((a - b).elements()), sorted((b - a).elements())
        diffs.append((field, want, got))
    return diffs


def audit_file(engine, path, rel):
    fmt = format_of(path)
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        store = work / "one.pst"
        run = subprocess.run([engine, "import", "--json", "--out", str(store), "--", path],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=600)
        try:
            in_file = read_file(path, fmt)
        except Exception as err:  # a reader's own failure is a finding, named in the table
            in_file = []
            unread = "%s: %s" % (type(err).__name__, err)
        else:
            unread = None
        try:
            in_store = read_store(str(store), work) if store.exists() else []
        except (IOError, OSError):
            in_store = []
    counts = {f: 0 for f in FIELDS}
    diffs = []
    pairs, lost = ea.pair(in_file, in_store)
    for f in lost:
        diffs.append({"subject": f["subject"], "field": "found", "in_file": "message", "in_store": None})
    for _ in range(len(in_store) - len(pairs)):
        diffs.append({"subject": "", "field": "found", "in_file": None, "in_store": "message"})
    for f, s in pairs:
        counts["found"] += 1
        found = differences(f, s, fmt)
        for field in FIELDS[1:]:
            counts[field] += (field != "rtf" or fmt == "msg") and not any(d[0] == field for d in found)
        for field, want, got in found:
            diffs.append({"subject": f["subject"], "field": field, "in_file": want, "in_store": got})
    return {"file": rel, "format": fmt, "exit": run.returncode, "messages": len(in_file), "unread": unread,
            "agree": counts, "differences": diffs}


def covers(rule, result, d):
    def matches(key, value):
        return not rule.get(key) or re.search(rule[key], value)
    return (matches("file", result["file"]) and matches("subject", d["subject"]) and
            (not rule.get("format") or result["format"] in rule["format"].split(",")) and
            (not rule.get("field") or d["field"] in rule["field"].split(",")) and
            matches("in_file", json.dumps(d["in_file"], ensure_ascii=False)) and
            matches("in_store", json.dumps(d["in_store"], ensure_ascii=False)))


def main():
    given = ea.command_line(ea.MAIL_FOLDERS)
    if given is None:
        return 77
    engine, fixtures, rules, files, only = given
    with concurrent.futures.ProcessPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(audit_file, [engine] * len(files), [str(pathlib.Path(fixtures) / f) for f in files],
                                files))
    if "--record" in sys.argv:
        print(json.dumps(results, indent=1, ensure_ascii=False, default=str))
        return 0
    used = [0] * len(rules)
    failed, checks = [], 0
    totals = {fmt: collections.Counter() for fmt in FORMATS}
    messages = collections.Counter()
    for r in results:
        totals[r["format"]].update(r["agree"])
        messages[r["format"]] += r["messages"]
        if r["unread"]:
            failed.append("%s: the file's reader fails: %s" % (r["file"], r["unread"]))
        checks += sum(r["agree"].values()) + len(r["differences"])
        for d in r["differences"]:
            hit = [i for i, rule in enumerate(rules) if covers(rule, r, d)]
            for i in hit:
                used[i] += 1
            if not hit:
                failed.append("%s %r: %s differs: file %s, store %s" % (
                    r["file"], d["subject"], d["field"], json.dumps(d["in_file"], ensure_ascii=False),
                    json.dumps(d["in_store"], ensure_ascii=False)))
    print("%d files imported; messages in them: %s" % (
        len(results), ", ".join("%s %d" % (fmt, messages[fmt]) for fmt in FORMATS)))
    ea.agreement(totals, FIELDS, lambda field, fmt: field != "rtf" or fmt == "msg")
    return ea.verdict(rules, used, failed, checks, judge_unused=not only)

if __name__ == "__main__":
    sys.exit(main())

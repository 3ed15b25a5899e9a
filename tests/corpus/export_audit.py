#!/usr/bin/python3
"""What an export of every real store holds, message by message, against
what independent readers find in the store itself.

usage: export_audit.py ENGINE FIXTURES TABLE [--record] [--only SUBSTRING] [--mail]

For each store of FIXTURES (pst/, ost/, corpus/pst/) that libpff reads, the
engine exports it as EML, MBOX and MSG. The source side is read by libpff
(python3-pypff: subject, sender, plain and HTML body, each attachment's name
and bytes, the times, the Reply-To's entry IDs) and by pffexport (`-m all
-f all`: the recipients, and the subjects of attached messages, which pypff
does not give). The export is
read by Python's own readers: `email` with its default policy for EML and
each MBOX message (bodies and attachments decoded), olefile for MSG (the
property streams). Only what a format forces is normalised: line endings,
white space at the ends of lines and of a text, the charset of a text (both
sides are compared as decoded text), whole seconds in an RFC 5322 date.

Every field of every message that differs must be named in TABLE's
"accepted" list with its reason (one entry may cover many messages: its
keys "store", "format", "field", "subject" are each matched when given,
"store" and "subject" as a regular expression); an accepted entry that
covers nothing fails too, so that it is taken out when the difference
closes. It prints, per format and field, how many messages agreed, and ends
with a plain "N passed, N failed" line. --record prints every difference as
JSON instead of judging them. --mail audits instead the store our import
makes of every real mail file (msg/, eml/, mbox/, corpus/mail/) together,
against TABLE's "accepted_mail" list, so that each list's entries that cover
nothing are judged by the audit they belong to.
"""
import collections
import concurrent.futures
import email
import email.policy
import hashlib
import json
import mailbox
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "engine"))
from reply_to import flat_entry_list  # noqa: E402  the one-off entry IDs, read without our code

try:
    import olefile
    import pypff
except ImportError:
    print("python3-pypff or python3-olefile is not installed: skipped")
    sys.exit(77)

STORE_FOLDERS = ("pst", "ost", "corpus/pst")
MAIL_FOLDERS = ("msg", "eml", "mbox", "corpus/mail")
IMPORTED = "imported mail files"
TOPS = ("Top of Personal Folders", "Top of Outlook data file")
FORMATS = ("eml", "mbox", "msg")
FIELDS = ("found", "subject", "sender", "sender_name", "body", "html", "attachments", "attached", "recipients", "reply_to",
          "ids", "importance", "rtf", "date")
# FILETIME ticks of the Unix epoch, and a second.
EPOCH, SECOND = 116444736000000000, 10000000


# ---- normalising what the formats force ----

def text(value):
    """A text as compared: line endings and white space at line ends and
    at both ends of the whole are what MIME and MSG writers may change."""
    if value is None:
        return ""
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    value = value.replace("\r\n", "\n").replace("\r", "\n").replace("\0", "")
    return "\n".join(line.rstrip() for line in value.split("\n")).strip()


def digest(value):
    return hashlib.sha256(text(value).encode()).hexdigest()[:16] if text(value) else ""


def one_line(value):
    # A header is unfolded by its reader: a line break in a subject can
    # only come back as the white space it was folded at.
    return re.sub(r"\s+", " ", value or "").strip()


def codec(cpid):
    known = {65001: "utf-8", 20127: "ascii", 28591: "latin-1", 1200: "utf-16-le", 50220: "iso2022_jp",
             51932: "euc_jp", 932: "cp932", 936: "gbk", 949: "cp949", 950: "big5"}
    if cpid in known:
        return known[cpid]
    if 28591 <= cpid <= 28606:
        return "iso8859_%d" % (cpid - 28590)
    return "cp%d" % cpid if cpid else "cp1252"


# The ANSI code page Windows gives a language (PidTagMessageLocaleId's
# primary language; Chinese by its sublanguage), for the languages whose is
# not windows-1252.
LOCALE_ANSI = {0x11: 932, 0x12: 949, 0x1E: 874, 0x2A: 1258, 0x08: 1253, 0x1F: 1254, 0x0D: 1255, 0x01: 1256,
               0x20: 1256, 0x29: 1256, 0x25: 1257, 0x26: 1257, 0x27: 1257, 0x02: 1251, 0x19: 1251, 0x22: 1251,
               0x23: 1251, 0x2F: 1251, 0x05: 1250, 0x0E: 1250, 0x15: 1250, 0x18: 1250, 0x1B: 1250, 0x24: 1250}


def string8_codec(message_cp, lcid, internet_cp):
    """The codec of a message's 8-bit strings: PidTagMessageCodepage, else
    the ANSI code page of its locale, else its internet code page."""
    if message_cp:
        return codec(message_cp)
    if lcid:
        if lcid & 0x3FF == 0x04:
            return "cp936" if lcid in (0x0804, 0x1004) else "cp950"
        return "cp%d" % LOCALE_ANSI.get(lcid & 0x3FF, 1252)
    return codec(internet_cp) if internet_cp else None


def string8(data, name):
    """An 8-bit string as text: UTF-8 where it is that, else in `name`, else
    as libpff reads it (windows-1252)."""
    data = data.rstrip(b"\0")
    for attempt in ("utf-8", name):
        try:
            return data.decode(attempt) if attempt else None
        except (LookupError, UnicodeDecodeError):
            continue
    return data.decode("cp1252", "replace")


def html_text(data, cpid):
    """An HTML body's text: stored as bytes in the code page the message
    names (or its own meta charset), compared as decoded text."""
    if data is None:
        return ""
    if isinstance(data, str):
        return text(data)
    head = data[:2048].decode("ascii", "replace")
    meta = re.search(r"charset\s*=\s*[\"']?([A-Za-z0-9_.:-]+)", head, re.I)
    for name in ([codec(cpid)] if cpid else []) + ([meta.group(1)] if meta else []) + ["cp1252"]:
        try:
            return text(data.decode(name))
        except (LookupError, UnicodeDecodeError):
            continue
    return text(data.decode("latin-1"))


def address(value):
    return (value or "").strip().lower()


def reply_to(entries, names):
    """Reply-To as a store or MSG keeps it: the SMTP addresses of the
    one-off entry IDs of PidTagReplyRecipientEntries in order, else the
    names of PidTagReplyRecipientNames where every one is an address."""
    try:
        listed = flat_entry_list(entries, []) if entries else []
    except struct.error:  # a value cut short: what it gives is no list
        listed = []
    out = [address(e[2]) for e in listed if e[1].upper() == "SMTP" and "@" in e[2]]
    if out or not names:
        return out
    listed = [n.strip() for n in names.split(";") if n.strip()]
    return [address(n) for n in listed] if all("@" in n and " " not in n for n in listed) else []


# ---- the source: libpff, and pffexport for what libpff does not give ----

def entries(item):
    out = {}
    for rs in item.record_sets:
        for e in rs.entries:
            out.setdefault(e.entry_type, e)
    return out


def entry_text(es, tag):
    e = es.get(tag)
    if e is None:
        return ""
    try:
        return e.data_as_string or ""
    except (IOError, OSError, ValueError, TypeError):
        return ""


def entry_int(es, tag):
    e = es.get(tag)
    if e is None:
        return None
    try:
        return e.data_as_integer
    except (IOError, OSError, ValueError, TypeError):
        return None


def pff_headers(path):
    out = {}
    try:
        for line in path.read_text(errors="replace").splitlines():
            key, sep, value = line.partition(":")
            if sep:
                out.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    return out


def pff_recipients(path):
    """Recipients.txt of pffexport: blocks of "Key: value" lines."""
    out = []
    try:
        blocks = path.read_text(errors="replace").split("\n\n")
    except OSError:
        return None
    for block in blocks:
        fields = {}
        for line in block.splitlines():
            key, sep, value = line.partition(":")
            if sep:
                fields[key.strip()] = value.strip()
        if fields:
            out.append(recipient(fields.get("Recipient type", "To"), fields.get("Email address", ""),
                                 fields.get("Display name", "")))
    return out


def recipient(kind, addr, name):
    kind = {"1": "To", "2": "Cc", "3": "Bcc"}.get(str(kind), str(kind).capitalize())
    addr = address(addr)
    return "%s:%s:%s" % (kind, addr if "@" in addr else "", one_line(name))


def read_bytes(path):
    try:
        return path.read_bytes()
    except OSError:
        return b""


def embedded(subject, body, files):
    """An attached message as compared: its subject, plain body and the
    names and bytes of its own attachments."""
    return "%s|%s|%s" % (one_line(subject), digest(body), ",".join(sorted(files)))


def file_entry(name, data):
    return "%s:%s" % (name, hashlib.sha256(data).hexdigest()[:16])


def pff_attachments(item):
    """What pffexport wrote of an item's attachments: a file each (under
    its name), or an attached message (a folder)."""
    out = []
    base = item / "Attachments"
    for d in sorted(base.iterdir()) if base.is_dir() else []:
        if d.is_file():
            # Within an attached message it writes "N_name" beside the others.
            out.append(file_entry(re.sub(r"^\d+_", "", d.name), d.read_bytes()))
            continue
        for f in d.iterdir():
            out.append(file_entry(f.name, f.read_bytes()) if f.is_file() else "message")
    return out


def item_dir(folder_dir, index):
    if folder_dir is None or not folder_dir.is_dir():
        return None
    suffix = "%05d" % (index + 1)
    for d in folder_dir.iterdir():
        if d.is_dir() and d.name.endswith(suffix) and not d.name[:-5].isdigit():
            return d
    return None


def storage_digest(ole, top):
    """An OLE object (attach method 6) as compared: the path below its
    storage and the bytes of each stream, not how the compound file lays
    them out."""
    streams = sorted("/".join(p[len(top):]) + ":" + hashlib.sha256(ole.openstream(p).read()).hexdigest()[:16]
                     for p in ole.listdir(streams=True, storages=False) if p[:len(top)] == top)
    return "object:" + hashlib.sha256("\n".join(streams).encode()).hexdigest()[:16]


def object_digest(data):
    """A store's OLE object: a compound file of its own."""
    try:
        with olefile.OleFileIO(data) as ole:
            return storage_digest(ole, [])
    except (OSError, ValueError):
        return hashlib.sha256(data).hexdigest()[:16]


def source_message(m, pff_dir):
    es = entries(m)
    s = {}
    # libpff reads an 8-bit string as windows-1252 whatever the message's
    # code page: the subject and body are read from their bytes.
    codec8 = string8_codec(entry_int(es, 0x3FFD), entry_int(es, 0x3FF1), entry_int(es, 0x3FDE))

    def narrow(tag):
        e = es.get(tag)
        return string8(e.data, codec8) if e is not None and e.value_type == 0x001E and e.data else None

    s["subject"] = one_line(narrow(0x0037) if narrow(0x0037) is not None else m.subject)
    name = m.sender_name or ""
    smtp = entry_text(es, 0x5D01) or (entry_text(es, 0x0C1F) if "@" in entry_text(es, 0x0C1F) else "")
    s["sender"] = address(smtp) if smtp else "name:" + one_line(name).lower()
    s["sender_name"] = one_line(name)
    s["body"] = digest(narrow(0x1000) if narrow(0x1000) is not None else m.plain_text_body)
    try:
        html = m.html_body
    except (IOError, OSError):
        html = None
    s["html"] = digest(html_text(html, entry_int(es, 0x3FDE)))
    atts, attached = [], []
    for a in range(m.number_of_attachments):
        att = m.get_attachment(a)
        aes = entries(att)
        method = entry_int(aes, 0x3705)
        if method == 5:
            sub = item_dir(pff_dir / "Attachments" / ("Attachment%05d" % (a + 1)), 0) if pff_dir else None
            attached.append(embedded(pff_headers(sub / "OutlookHeaders.txt").get("Subject", ""),
                                     read_bytes(sub / "Message.txt"), pff_attachments(sub)) if sub else "?")
            continue
        fname = entry_text(aes, 0x3707) or entry_text(aes, 0x3704) or entry_text(aes, 0x3001)
        size = att.size or 0
        data = att.read_buffer(size) if size else b""
        atts.append("%s|%s" % (fname, object_digest(data) if method == 6 else hashlib.sha256(data).hexdigest()[:16]))
    s["attachments"] = sorted(atts)
    s["attached"] = sorted(attached)
    recips = pff_recipients(pff_dir / "Recipients.txt") if pff_dir else None
    s["recipients"] = sorted(recips) if recips is not None else []
    times = {}
    for key, getter in (("submit", m.get_client_submit_time_as_integer), ("delivery", m.get_delivery_time_as_integer),
                        ("creation", m.get_creation_time_as_integer), ("modification", m.get_modification_time_as_integer)):
        try:
            times[key] = getter() or 0
        except (IOError, OSError):
            times[key] = 0
    s["times"] = times
    s["class"] = entry_text(es, 0x001A)
    s["reply_to"] = reply_to(es[0x004F].data if 0x004F in es else None, entry_text(es, 0x0050))
    s["ids"] = [one_line(entry_text(es, t)) for t in (0x1035, 0x1042, 0x1039)]
    s["importance"] = {0: "low", 2: "high"}.get(entry_int(es, 0x0017), "")
    rtf = es.get(0x1009)
    s["rtf"] = hashlib.sha256(rtf.data).hexdigest()[:16] if rtf is not None and rtf.data else ""
    return s


def pff_folder(parent, name):
    if parent is None:
        return None
    d = parent / name
    return d if d.is_dir() else None


def read_source(store, work, reader=source_message):
    """Messages below the top of the personal folders, by folder path, each
    as `reader` reads it (a pypff message and its pffexport folder)."""
    pff_root = work / "pff"
    subprocess.run(["pffexport", "-q", "-m", "all", "-f", "all", "-t", str(pff_root), store],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    pff_root = pathlib.Path(str(pff_root) + ".export")
    f = pypff.file()
    f.open(store)
    root = f.get_root_folder()
    out = collections.OrderedDict()
    unread = []

    def walk(folder, path, pdir):
        msgs = []
        try:
            count = folder.number_of_sub_messages
        except (IOError, OSError):
            count = 0  # libpff cannot read this folder's contents: nothing to set against
            unread.append("/".join(path))
        for i in range(count):
            msgs.append(reader(folder.get_sub_message(i), item_dir(pdir, i)))
        out[tuple(path)] = msgs
        for i in range(folder.number_of_sub_folders):
            sub = folder.get_sub_folder(i)
            name = sub.name or ""
            walk(sub, list(path) + [name], pff_folder(pdir, name))

    for i in range(root.number_of_sub_folders):
        sub = root.get_sub_folder(i)
        if sub.name in TOPS:
            walk(sub, [], pff_folder(pff_root, sub.name))
    return out, unread


# ---- the export: Python's email and olefile ----

def eml_message(msg):
    e = {"subject": one_line(str(msg["subject"] or ""))}
    sender = ""
    try:
        addrs = msg["from"].addresses if msg["from"] else ()
    except (AttributeError, IndexError):
        addrs = ()
    if addrs:
        a = addrs[0]
        sender = address(a.addr_spec)
        e["sender_name"] = one_line(a.display_name)
    e["sender"] = sender
    plain = msg.get_body(preferencelist=("plain",))
    html = msg.get_body(preferencelist=("html",))
    e["body"] = digest(plain.get_content()) if plain is not None else ""
    e["html"] = digest(html.get_content()) if html is not None else ""
    atts, attached = [], []

    def walk(part):
        if part is plain or part is html:
            return
        if part.get_content_type() == "message/rfc822":
            inner = part.get_content()
            body = inner.get_body(preferencelist=("plain",))
            files = []
            for p in inner.walk():
                if p.get_content_type() == "message/rfc822":
                    files.append("message")
                elif not p.is_multipart() and p.get_filename():
                    files.append(file_entry(p.get_filename(), p.get_payload(decode=True) or b""))
            attached.append(embedded(str(inner["subject"] or ""), body.get_content() if body is not None else "", files))
        elif part.get_content_maintype() == "message" and part.get_filename():
            # Python parses a report (message/delivery-status) into header
            # blocks: its bytes are what its generator writes back.
            data = part.as_bytes(policy=email.policy.default.clone(linesep="\r\n")).split(b"\r\n\r\n", 1)[-1]
            atts.append("%s|%s" % (part.get_filename(), hashlib.sha256(data).hexdigest()[:16]))
        elif part.is_multipart():
            for p in part.iter_parts():
                walk(p)
        else:
            data = part.get_payload(decode=True) or b""
            atts.append("%s|%s" % (part.get_filename() or "", hashlib.sha256(data).hexdigest()[:16]))

    if msg.is_multipart():
        for p in msg.iter_parts():
            walk(p)
    e["attachments"] = sorted(atts)
    e["attached"] = sorted(attached)
    recips = []
    for kind in ("To", "Cc", "Bcc"):
        for h in msg.get_all(kind) or []:
            for a in getattr(h, "addresses", ()):
                recips.append(recipient(kind, a.addr_spec, a.display_name))
    e["recipients"] = sorted(recips)
    e["reply_to"] = [address(a.addr_spec) for h in msg.get_all("reply-to") or [] for a in getattr(h, "addresses", ())]
    # As written: an id that is no valid msg-id (Outlook wrote some with two
    # "@") is written as it stands, and the default policy's parser would
    # cut it at the second "@".
    raw = {k.lower(): v for k, v in reversed(list(msg.raw_items()))}
    e["ids"] = [one_line(raw.get(h, "")) for h in ("message-id", "in-reply-to", "references")]
    e["importance"] = one_line(str(msg["importance"] or "")).lower()
    try:
        when = msg["date"].datetime if msg["date"] else None
    except (AttributeError, ValueError, TypeError):
        when = None
    e["date"] = int(when.timestamp()) if when is not None and when.tzinfo is not None else None
    return e


def ole_prop_stream(ole, storage, top):
    """The fixed-size properties of a storage's property stream: tag -> 8 bytes."""
    name = (storage + "/" if storage else "") + "__properties_version1.0"
    if not ole.exists(name):
        return {}
    data = ole.openstream(name).read()
    skip = 32 if top else (24 if storage.count("__substg1.0_3701000D") else 8)
    out = {}
    for at in range(skip, len(data) - 15, 16):
        tag = struct.unpack_from("<I", data, at)[0]
        out[tag] = data[at + 8:at + 16]
    return out


def ole_text(ole, storage, tag, narrow=None):
    """A string property of an MSG's storage; an 8-bit one as windows-1252,
    or as `string8` reads it in the codec `narrow`."""
    base = (storage + "/" if storage else "") + "__substg1.0_%04X" % tag
    if ole.exists(base + "001F"):
        return ole.openstream(base + "001F").read().decode("utf-16-le", "replace").rstrip("\0")
    if ole.exists(base + "001E"):
        data = ole.openstream(base + "001E").read()
        return string8(data, narrow) if narrow else data.decode("cp1252", "replace").rstrip("\0")
    return ""


def msg_message(ole):
    props = ole_prop_stream(ole, "", True)
    long = {t >> 16: struct.unpack_from("<I", v)[0] for t, v in props.items() if t & 0xFFFF == 0x0003}
    name = string8_codec(long.get(0x3FFD), long.get(0x3FF1), long.get(0x3FDE)) or "cp1252"
    e = {"subject": one_line(ole_text(ole, "", 0x0037, name))}
    smtp = ole_text(ole, "", 0x5D01) or (ole_text(ole, "", 0x0C1F) if "@" in ole_text(ole, "", 0x0C1F) else "")
    e["sender"] = address(smtp) if smtp else "name:" + one_line(ole_text(ole, "", 0x0C1A)).lower()
    e["sender_name"] = one_line(ole_text(ole, "", 0x0C1A))
    e["body"] = digest(ole_text(ole, "", 0x1000, name))
    cpid = struct.unpack_from("<I", props[0x3FDE0003])[0] if 0x3FDE0003 in props else 0
    if ole.exists("__substg1.0_10130102"):
        e["html"] = digest(html_text(ole.openstream("__substg1.0_10130102").read(), cpid))
    else:
        e["html"] = digest(ole_text(ole, "", 0x1013))
    atts, attached = [], []
    top = [x[0] for x in ole.listdir(streams=False, storages=True) if len(x) == 1]
    for s in sorted(x for x in top if x.startswith("__attach")):
        fname = ole_text(ole, s, 0x3707) or ole_text(ole, s, 0x3704) or ole_text(ole, s, 0x3001)
        method = ole_prop_stream(ole, s, False).get(0x37050003, b"\0" * 4)
        if struct.unpack_from("<I", method)[0] == 6:
            # An OLE object's storage bears the name an attached message's does.
            atts.append("%s|%s" % (fname, storage_digest(ole, [s, "__substg1.0_3701000D"])))
            continue
        if ole.exists(s + "/__substg1.0_3701000D"):
            inner = s + "/__substg1.0_3701000D"
            files = []
            for x in ole.listdir(streams=False, storages=True):
                if len(x) == 3 and "/".join(x[:2]) == inner and x[2].startswith("__attach"):
                    a = "/".join(x)
                    if ole.exists(a + "/__substg1.0_3701000D"):
                        files.append("message")
                        continue
                    name = ole_text(ole, a, 0x3707) or ole_text(ole, a, 0x3704) or ole_text(ole, a, 0x3001)
                    data = a + "/__substg1.0_37010102"
                    files.append(file_entry(name, ole.openstream(data).read() if ole.exists(data) else b""))
            attached.append(embedded(ole_text(ole, inner, 0x0037), ole_text(ole, inner, 0x1000), files))
            continue
        stream = s + "/__substg1.0_37010102"
        data = ole.openstream(stream).read() if ole.exists(stream) else b""
        atts.append("%s|%s" % (fname, hashlib.sha256(data).hexdigest()[:16]))
    e["attachments"] = sorted(atts)
    e["attached"] = sorted(attached)
    recips = []
    for s in sorted(x for x in top if x.startswith("__recip")):
        rp = ole_prop_stream(ole, s, False)
        kind = struct.unpack_from("<I", rp[0x0C150003])[0] if 0x0C150003 in rp else 1
        addr = ole_text(ole, s, 0x39FE) or ole_text(ole, s, 0x3003)
        recips.append(recipient(kind, addr, ole_text(ole, s, 0x3001)))
    e["recipients"] = sorted(recips)
    stream = "__substg1.0_004F0102"
    e["reply_to"] = reply_to(ole.openstream(stream).read() if ole.exists(stream) else None, ole_text(ole, "", 0x0050))
    e["ids"] = [one_line(ole_text(ole, "", t)) for t in (0x1035, 0x1042, 0x1039)]
    level = struct.unpack_from("<I", props[0x00170003])[0] if 0x00170003 in props else 1
    e["importance"] = {0: "low", 2: "high"}.get(level, "")
    rtf = "__substg1.0_10090102"
    e["rtf"] = hashlib.sha256(ole.openstream(rtf).read()).hexdigest()[:16] if ole.exists(rtf) else ""
    e["times"] = {k: struct.unpack_from("<Q", props[t])[0] if t in props else 0
                  for k, t in (("submit", 0x00390040), ("delivery", 0x0E060040))}
    return e


def read_export(archive, fmt):
    """Messages by folder path (as the archive names folders), in order."""
    out = collections.OrderedDict()
    with zipfile.ZipFile(archive) as z, tempfile.TemporaryDirectory() as tmp:
        for info in z.infolist():
            if info.is_dir():
                out.setdefault(info.filename.rstrip("/"), [])
                continue
            data = z.read(info)
            folder, _, leaf = info.filename.rpartition("/")
            if fmt == "mbox":
                folder = info.filename[:-len(".mbox")]
                path = pathlib.Path(tmp) / "box.mbox"
                path.write_bytes(data)
                box = mailbox.mbox(path, factory=lambda f: email.message_from_binary_file(f, policy=email.policy.default),
                                   create=False)
                out.setdefault(folder, []).extend(eml_message(m) for m in box)
            elif fmt == "eml":
                out.setdefault(folder, []).append(eml_message(email.message_from_bytes(data, policy=email.policy.default)))
            else:
                path = pathlib.Path(tmp) / "one.msg"
                path.write_bytes(data)
                with olefile.OleFileIO(str(path)) as ole:
                    out.setdefault(folder, []).append(msg_message(ole))
    return out


def clean(name):
    """A folder's name as the archive writes it (the characters a file
    system refuses become "_")."""
    out = "".join("_" if ord(c) < 0x20 or c == "\x7f" or 0x80 <= ord(c) <= 0x9f or c in '\\/:*?"<>|' else c
                  for c in name)
    out = out.rstrip(". ").lstrip(" ")
    return out or "_"


# ---- comparing ----

def date_of(s, fmt, e):
    """Whether the export's date agrees: MSG keeps each time as it is; an
    RFC 5322 Date has whole seconds and stands for the submit time, or the
    delivery time where there is none."""
    if fmt == "msg":
        return all(e["times"][k] == s["times"][k] for k in e["times"])
    t = s["times"]
    want = t["submit"] or t["delivery"] or t["creation"] or t["modification"]
    if not want:
        return False  # the source has no time at all: whatever Date stands in is named in the table
    return e["date"] == (want - EPOCH) // SECOND


def compare(s, e, fmt):
    diffs = []
    # A sender without an Internet address is written with a stand-in
    # address (RFC 5322 wants one): then its name is what must come across.
    if s["sender"].startswith("name:"):
        e = dict(e, sender="name:" + e.get("sender_name", "").lower())
    for field in FIELDS[1:-1]:
        # MIME has no place for a compressed RTF body: EML carries it only
        # where it is the only body (as message.rtf, among the attachments).
        if field == "rtf" and fmt != "msg":
            continue
        if s[field] != e[field]:
            diffs.append((field, s[field], e[field]))
    if not date_of(s, fmt, e):
        diffs.append(("date", s["times"], e.get("times", e.get("date"))))
    return diffs


def pair(src, exp):
    """Source and exported messages of one folder, paired: in order where
    the subjects agree, else by subject."""
    if len(src) == len(exp) and all(a["subject"] == b["subject"] for a, b in zip(src, exp)):
        return list(zip(src, exp)), []
    left = list(exp)
    pairs, lost = [], []
    for s in src:
        match = next((e for e in left if e["subject"] == s["subject"]), None)
        if match is None:
            lost.append(s)
        else:
            left.remove(match)
            pairs.append((s, match))
    return pairs, lost


def audit_store(engine, store, rel):
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        try:
            source, unread = read_source(store, work)
        except (IOError, OSError) as err:
            return {"store": rel, "unreadable": str(err).splitlines()[0] if str(err) else "unreadable"}
        result = {"store": rel, "messages": sum(len(v) for v in source.values()), "formats": {},
                  "unread_folders": unread}
        for fmt in FORMATS:
            archive = work / ("out." + fmt + ".zip")
            run = subprocess.run([engine, "export", "--json", "--format", fmt, "--out", str(archive), "--", store],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=600)
            counts = {f: 0 for f in FIELDS}
            diffs = []
            exported = read_export(archive, fmt) if archive.exists() else {}
            by_path = {}
            for path in source:
                key = "/".join(clean(p) for p in path)
                by_path[path] = exported.get(key, [])
            for path, msgs in source.items():
                pairs, lost = pair(msgs, by_path[path])
                where = "/".join(path)
                for s in lost:
                    diffs.append({"folder": where, "subject": s["subject"], "field": "found", "class": s["class"]})
                for s, e in pairs:
                    counts["found"] += 1
                    found = compare(s, e, fmt)
                    for f in FIELDS[1:]:
                        counts[f] += not any(d[0] == f for d in found)
                    for f, want, got in found:
                        diffs.append({"folder": where, "subject": s["subject"], "field": f, "class": s["class"],
                                      "source": want, "export": got})
            result["formats"][fmt] = {"exit": run.returncode, "agree": counts, "differences": diffs}
        return result


def covers(rule, store, fmt, d):
    return ((not rule.get("store") or re.search(rule["store"], store)) and
            (not rule.get("format") or fmt in rule["format"].split(",")) and
            (not rule.get("field") or d["field"] in rule["field"].split(",")) and
            (not rule.get("class") or re.search(rule["class"], d.get("class") or "")) and
            (not rule.get("subject") or re.search(rule["subject"], d["subject"])) and
            (not rule.get("source") or re.search(rule["source"], json.dumps(d.get("source")))) and
            (not rule.get("export") or re.search(rule["export"], json.dumps(d.get("export")))))


def command_line(folders, section="accepted"):
    """ENGINE FIXTURES TABLE [--only TEXT]: the engine, the fixtures, the
    table's accepted differences (its list `section`), the files of
    `folders` to audit (as paths below FIXTURES) and TEXT; None where
    pffexport is missing."""
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    only = next((sys.argv[i + 1] for i, a in enumerate(sys.argv) if a == "--only"), None)
    if only in args:
        args.remove(only)
    engine, fixtures, table_path = args[:3]
    if not shutil.which("pffexport"):
        print("pff-tools (pffexport) is not installed: skipped")
        return None
    rules = json.loads(pathlib.Path(table_path).read_text())[section]
    files = sorted(str(p.relative_to(fixtures)) for d in folders for p in (pathlib.Path(fixtures) / d).glob("*")
                   if p.is_file())
    return engine, fixtures, rules, [f for f in files if only in f] if only else files, only


def main():
    mail_mode = "--mail" in sys.argv
    given = command_line(MAIL_FOLDERS if mail_mode else STORE_FOLDERS, "accepted_mail" if mail_mode else "accepted")
    if given is None:
        return 77
    engine, fixtures, rules, files, only = given
    record = "--record" in sys.argv
    tmp = tempfile.TemporaryDirectory()
    if mail_mode:
        # The real mail files, imported into one store, give the export
        # what the stores lack (other charsets, Cc, replies' ids): libpff
        # and pffexport read that store as they read any other.
        made = pathlib.Path(tmp.name) / "mail.pst"
        subprocess.run([engine, "import", "--out", str(made), "--"] + [str(pathlib.Path(fixtures) / f) for f in files],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        jobs = [(str(made), IMPORTED)]
    else:
        jobs = [(str(pathlib.Path(fixtures) / rel), rel) for rel in files]
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda job: audit_store(engine, *job), jobs))
    tmp.cleanup()
    if record:
        print(json.dumps(results, indent=1, default=str))
        return 0
    used = [0] * len(rules)
    failed, passed = [], 0
    totals = {fmt: collections.Counter() for fmt in FORMATS}
    readable = messages = 0
    for r in results:
        if "unreadable" in r:
            print("%s: libpff does not read it (%s)" % (r["store"], r["unreadable"]))
            continue
        readable += 1
        messages += r["messages"]
        for fmt, f in r["formats"].items():
            totals[fmt].update(f["agree"])
            passed += sum(f["agree"].values()) + len(f["differences"])
            for d in f["differences"]:
                hit = [i for i, rule in enumerate(rules) if covers(rule, r["store"], fmt, d)]
                for i in hit:
                    used[i] += 1
                if not hit:
                    failed.append("%s %s %s/%r: %s differs: source %s, export %s" % (
                        r["store"], fmt, d["folder"], d["subject"], d["field"],
                        json.dumps(d.get("source")), json.dumps(d.get("export"))))
    print("%d stores read, %d messages below their tops" % (readable, messages))
    agreement(totals, FIELDS)
    return verdict(rules, used, failed, passed, judge_unused=not only)


def agreement(totals, fields, compared=lambda field, fmt: True):
    """How many messages agree, a line a field and a column a format."""
    print("%-12s %s" % ("field", " ".join("%6s" % f for f in FORMATS)))
    for field in fields:
        print("%-12s %s" % (field, " ".join("%6s" % (totals[fmt][field] if compared(field, fmt) else "-")
                                            for fmt in FORMATS)))


def verdict(rules, used, failed, checks, judge_unused=True):
    """Prints each failure, an accepted difference that covered nothing
    among them, and "N passed, N failed" of the checks; the exit code."""
    if judge_unused:
        failed = failed + ["an accepted difference no longer shows: %s" % json.dumps(rule, ensure_ascii=False)
                           for rule, n in zip(rules, used) if not n]
    for line in failed:
        print("FAIL " + line)
    unexplained = sum(1 for line in failed if not line.startswith("an accepted"))
    print("%d passed, %d failed" % (checks - unexplained, len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

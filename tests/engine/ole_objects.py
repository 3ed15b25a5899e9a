"""The OLE objects of mail files as olefile reads them, one line an entry.

    ole_objects.py msg FILE...       every attachment object storage of each
                                     MSG file (an __substg1.0_3701000D with no
                                     property stream)
    ole_objects.py compound FILE...  each file as one object's compound file
    ole_objects.py pypff STORE       the data python3-pypff reads of each
                                     attachment of method 6 in a PST, each as
                                     one object's compound file

Each object gives "object N" (N counting from 0 over all files), then each
entry below it sorted by path: a storage with its class ID, a stream with
its size and SHA-256; the object storage itself is the path "".
"""
import hashlib
import io
import sys

import olefile


def entries(ole, top):
    lines = ["storage '' %s" % ole.getclsid(top) if top else "storage '' %s" % ole.root.clsid]
    for entry in sorted(ole.listdir(streams=True, storages=True)):
        if entry[: len(top)] != top or len(entry) == len(top):
            continue
        path = "/".join(entry[len(top):])
        if ole.get_type(entry) == olefile.STGTY_STREAM:
            data = ole.openstream(entry).read()
            lines.append("stream %r %d %s" % (path, len(data), hashlib.sha256(data).hexdigest()))
        else:
            lines.append("storage %r %s" % (path, ole.getclsid(entry)))
    return lines


def pypff_objects(store):
    import pypff

    found = []

    def walk(folder):
        for i in range(folder.number_of_sub_messages):
            message = folder.get_sub_message(i)
            for k in range(message.number_of_attachments):
                attachment = message.get_attachment(k)
                methods = [
                    e.get_data_as_integer()
                    for record_set in attachment.record_sets
                    for e in record_set.entries
                    if e.entry_type == 0x3705
                ]
                if methods[:1] == [6]:
                    found.append(io.BytesIO(attachment.read_buffer(attachment.size)))
        for i in range(folder.number_of_sub_folders):
            walk(folder.get_sub_folder(i))

    f = pypff.file()
    f.open(store)
    walk(f.get_root_folder())
    return found


def main():
    mode, files = sys.argv[1], sys.argv[2:]
    if mode == "pypff":
        mode, files = "compound", pypff_objects(files[0])
    out = []
    for name in files:
        ole = olefile.OleFileIO(name)
        if mode == "compound":
            tops = [[]]
        else:
            tops = [
                e
                for e in sorted(ole.listdir(streams=False, storages=True))
                if e[-1] == "__substg1.0_3701000D" and not ole.exists("/".join(e + ["__properties_version1.0"]))
            ]
        for top in tops:
            out.append("object %d" % len([line for line in out if line.startswith("object ")]))
            out.extend(entries(ole, top))
    print("\n".join(out))


main()

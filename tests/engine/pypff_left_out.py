"""Prints what a copy of the whole store leaves behind, as python3-pypff
reads a PST or OST: "search_folders N" (every search folder, NID type 3,
with the folders below it, and the folders below the finder, a folder of
the root or of an OST's "Root - Mailbox" named "Search Root" or "Finder"),
and "associated_items N" (the items of NID type 8 of every other folder
but the root). libpff finds a folder's items, and a search folder's
subfolders, through the node index's parent links."""
import sys

import pypff

FINDERS = ("Search Root", "Finder")


def subfolders(folder):
    return [item for item in folder.sub_items if isinstance(item, pypff.folder)]


def tree_size(folder):
    return 1 + sum(tree_size(child) for child in subfolders(folder))


def walk(folder, depth, counts):
    for child in subfolders(folder):
        if child.identifier & 0x1F == 3:
            counts["search_folders"] += tree_size(child)
            continue
        if depth <= 1 and child.name in FINDERS:
            counts["search_folders"] += tree_size(child) - 1
            continue
        counts["associated_items"] += sum(1 for item in child.sub_items if item.identifier & 0x1F == 8)
        walk(child, depth + 1, counts)


def main():
    store = pypff.file()
    store.open(sys.argv[1])
    counts = {"search_folders": 0, "associated_items": 0}
    walk(store.get_root_folder(), 0, counts)
    for key, value in counts.items():
        print(key, value)


main()

// @ts-check
// The seven tools, once: the sidebar, Home's tiles, the palette, the File
// screen's actions, the job cards and each tool's start screen read them here.
// Conversions are named by their direction; "import" and "export" stand only
// among the palette's words.

/**
 * @typedef {{id: string, name: string, icon: string, tone: string, group: "Tools" | "Convert",
 *            about: string, tile: string, words: string, drop: string,
 *            steps: [string, string][]}} Tool
 */

/** @type {readonly Tool[]} */
export const TOOLS = Object.freeze(/** @type {Tool[]} */ ([
  {
    id: "repair", name: "Repair", icon: "i-wrench", tone: "peach", group: "Tools",
    about: "Recover mail from a damaged PST into a new file",
    tile: "Recover mail from a damaged PST",
    words: "damaged corrupt broken fix recover scanpst",
    drop: "Drop the damaged PST or OST here",
    steps: [
      ["Choose the damaged file", "A PST or OST that Outlook or SCANPST cannot open."],
      ["See what can be saved", "The file is checked, and the preview shows every folder that can be recovered."],
      ["Get a new PST", "Every complete message goes into a new file. The original stays as it is."],
    ],
  },
  {
    id: "split", name: "Split", icon: "i-split", tone: "blue", group: "Tools",
    about: "Cut a big PST into smaller files",
    tile: "By year, month, folder or size",
    words: "large big size year month folder smaller cut",
    drop: "Drop a PST here",
    steps: [
      ["Choose the PST", "A large file that is slow, or close to Outlook's size limit."],
      ["Pick how to cut it", "By year, month, top folder or size. The preview shows every part before anything is written."],
      ["Get smaller PSTs", "Each part opens in Outlook on its own, and every message lands in exactly one part."],
    ],
  },
  {
    id: "merge", name: "Merge", icon: "i-layers", tone: "plain", group: "Tools",
    about: "Join several PST files into one",
    tile: "Join several PST files into one",
    words: "combine join several one",
    drop: "Drop the PST files here",
    steps: [
      ["Add two or more PSTs", "Each file is checked as soon as you add it."],
      ["Choose the main file", "Its name, folders and settings are kept. Pick how folders combine."],
      ["Get one PST", "Every message is kept, and compared after writing."],
    ],
  },
  {
    id: "dedup", name: "Remove duplicates", icon: "i-copies", tone: "mint", group: "Tools",
    about: "Save a copy without repeated messages",
    tile: "Save a copy without repeated messages",
    words: "duplicates dedupe copies repeated twice",
    drop: "Drop a PST here",
    steps: [
      ["Choose the PST", "Mail imported twice, or merged from files that overlap."],
      ["Pick what counts as a copy", "The preview counts the duplicates before anything is written."],
      ["Get a clean copy", "A new PST without the repeats. The original keeps everything."],
    ],
  },
  {
    id: "convert", name: "OST to PST", icon: "i-swap", tone: "mint", group: "Convert",
    about: "Turn an Outlook offline file into a PST any Outlook opens",
    tile: "Open an old mailbox in any Outlook",
    words: "ost offline exchange microsoft 365 convert",
    drop: "Drop an OST here",
    steps: [
      ["Choose the OST", "The offline file Outlook keeps for Exchange or Microsoft 365."],
      ["See what is inside", "Folders and message counts are shown before anything is written."],
      ["Get a PST", "A file any Outlook opens, with every message compared after writing."],
    ],
  },
  {
    id: "topst", name: "EML, MSG, MBOX to PST", icon: "i-inbox", tone: "mint", group: "Convert",
    about: "Make a PST for Outlook from saved emails or a mail export",
    tile: "Saved emails or a Gmail export into Outlook",
    words: "eml msg mbox import gmail takeout thunderbird apple mail convert to pst",
    drop: "Drop EML, MSG or MBOX files, or folders of them, here",
    steps: [
      ["Add your mail", "EML or MSG files, MBOX exports (Gmail, Thunderbird, Apple Mail) or folders of them."],
      ["Check the preview", "See the PST's folders and message counts, and anything that is not mail."],
      ["Get a PST", "Open it in Outlook: File, Open and Export, Open Outlook Data File."],
    ],
  },
  {
    id: "frompst", name: "PST to EML, MBOX, MSG", icon: "i-send", tone: "butter", group: "Convert",
    about: "Save a PST's mail as EML, MBOX or MSG files, in one ZIP",
    tile: "Outlook mail out, for other apps or records",
    words: "export eml mbox msg zip save out convert from pst",
    drop: "Drop a PST or OST here",
    steps: [
      ["Choose the PST or OST", "Any Outlook data file, also one Outlook no longer opens."],
      ["Pick a format", "EML for most apps, MBOX for Thunderbird and Apple Mail, MSG for Outlook."],
      ["Get one ZIP", "Folders are kept, and every message is read back to check it."],
    ],
  },
]).map((entry) => Object.freeze(entry)));

/** The tool of `id`, or undefined (for "viewer", say). @param {unknown} id */
export function tool(id) {
  return TOOLS.find((entry) => entry.id === id);
}

// What pst-extractor (npm) reads in a PST: every folder's path and item
// count, and per message its subject, plain body and attachment bytes (as
// SHA-256). Run with NODE_PATH naming the folder pst-extractor is in.
const crypto = require('crypto');
const { PSTFile } = require('pst-extractor');

const digest = (data) => crypto.createHash('sha256').update(data || Buffer.alloc(0)).digest('hex').slice(0, 16);
const lines = [];

function attachmentBytes(attachment) {
  const stream = attachment.fileInputStream;
  if (!stream) return Buffer.alloc(0);
  const chunks = [];
  const buffer = Buffer.alloc(8176);
  for (let n = stream.read(buffer); n > 0; n = stream.read(buffer)) chunks.push(Buffer.from(buffer.subarray(0, n)));
  return Buffer.concat(chunks);
}

function dump(folder, path) {
  lines.push(`folder ${path} items=${folder.contentCount}`);
  if (folder.contentCount > 0) {
    for (let m = folder.getNextChild(); m != null; m = folder.getNextChild()) {
      lines.push(`  message ${JSON.stringify(m.subject)} body=${digest(Buffer.from(m.body || '', 'utf8'))} attachments=${m.numberOfAttachments}`);
      for (let i = 0; i < m.numberOfAttachments; i++) {
        const a = m.getAttachment(i);
        if (a.attachMethod === 5) {
          lines.push(`    attachment embedded`);
        } else {
          const bytes = attachmentBytes(a);
          lines.push(`    attachment size=${bytes.length} ${digest(bytes)}`);
        }
      }
    }
  }
  if (folder.hasSubfolders) {
    const subs = folder.getSubFolders().sort((x, y) => (x.displayName < y.displayName ? -1 : x.displayName > y.displayName ? 1 : 0));
    for (const sub of subs) dump(sub, `${path}/${sub.displayName}`);
  }
}

const file = new PSTFile(process.argv[2]);
dump(file.getRootFolder(), '');
console.log(lines.join('\n'));

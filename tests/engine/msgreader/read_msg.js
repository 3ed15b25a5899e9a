// Prints, for each MSG file named on the command line, what
// @kenjiuno/msgreader reads of it: subject, sender address, and each
// attachment as "name:size" (an attached message as "rfc822"), one JSON list.
const fs = require("fs");
const MsgReader = require("@kenjiuno/msgreader").default;

const out = [];
for (const path of process.argv.slice(2)) {
  const reader = new MsgReader(fs.readFileSync(path));
  const info = reader.getFileData();
  if (info.error) {
    out.push({ path, error: info.error });
    continue;
  }
  const attachments = (info.attachments || []).map((a) =>
    a.innerMsgContent ? "rfc822" : `${a.fileName || a.name || ""}:${reader.getAttachment(a).content.length}`);
  out.push({
    path,
    subject: info.subject || "",
    from: (info.senderSmtpAddress || info.senderEmail || "").toLowerCase(),
    attachments,
  });
}
console.log(JSON.stringify(out));

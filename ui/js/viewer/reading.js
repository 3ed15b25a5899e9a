// @ts-check
// The reading pane: one message's head, attachment chips and body. An HTML
// body only ever reaches the sandboxed frame, with its inline images filled
// in from the message's own attachments and remote content blocked until
// the reader asks for it.
import { frameUrl, viewAttachment, viewFrame, viewMessage, viewSaveAttachment } from "../bridge.js";
import { esc, icon, size, toast } from "../ui.js";
import { attBadge, cidPlan, decodeHtml, hasRemote, heldBack, initials, inlineCid, longDate, tone } from "./logic.js";

/**
 * @typedef {{name: string | null, email: string | null}} Person
 * @typedef {{pane: HTMLElement, rows: () => HTMLElement | null, state: {nid: number | null},
 *            setMobile: (mode: string) => void, alive: () => boolean}} Host
 */

/** @param {Person[]} people */
function names(people) {
  return (people ?? []).map((p) => p?.name || p?.email || "").filter(Boolean).join(", ");
}

/** The head of a message: subject, sender, recipients, date and chips. @param {any} m */
export function head(m) {
  const from = m.from ?? { name: null, email: null };
  const sender = from.name || from.email || "(no sender)";
  const address = from.email && from.email !== sender ? ` <span class="muted">&lt;${esc(from.email)}&gt;</span>` : "";
  const lines = /** @type {[string, Person[]][]} */ ([["To", m.to], ["Cc", m.cc], ["Bcc", m.bcc]])
    .map(([label, people]) => (names(people) ? `<div class="rc">${label}: ${esc(names(people))}</div>` : "")).join("");
  const chips = (m.attachments ?? []).map((/** @type {any} */ a) => {
    const b = attBadge(a.filename);
    return `<button type="button" class="achip" data-att="${esc(a.index)}" title="Save ${esc(a.filename)}">` +
      `<span class="ft sm a-${b.kind}">${esc(b.label)}</span><div><b>${esc(a.filename)}</b>` +
      `<span class="small">${esc(size(a.size))}</span></div>${icon("i-down")}</button>`;
  }).join("") + heldBack(m.notes).map((h) =>
    // Not a file that can be saved from here: shown so the reader knows it is there.
    `<div class="achip held" title="${esc(h.name || "(no name)")}: ${esc(h.what)}, not saved with the message">` +
    `<span class="ft sm a-${h.kind}">${esc(h.label)}</span><div><b>${esc(h.name || "(no name)")}</b>` +
    `<span class="small">${esc(h.what)}</span></div></div>`).join("");
  // The list's avatar: a message without a sender has the blank one there too.
  const who = from.name || from.email || "";
  const avatarTone = tone(who);
  return '<div class="rhead">' +
    `<button type="button" class="back" data-back>${icon("i-arrow")}Back to messages</button>` +
    `<h3>${esc(m.subject || "(no subject)")}${m.importance === 2 ? ' <span class="pill bad">High importance</span>' : ""}</h3>` +
    `<div class="rmeta"><span class="avatar${avatarTone ? ` ${avatarTone}` : ""}">${esc(initials(who))}</span>` +
    `<div class="rwho sel"><b>${esc(sender)}</b>${address}${lines}</div>` +
    `<time>${esc(longDate(m.date))}</time></div>` +
    (chips ? `<div class="ratt">${chips}</div>` : "") + "</div>";
}

/** The plain body, for a message without HTML. @param {any} m */
function plainBody(m) {
  const text = m.body ? m.body
    : m.rtf_only ? "This message's text is only in its message.rtf attachment." : "(This message has no text.)";
  return `<pre class="txt sel">${esc(text)}</pre>`;
}

/** @param {Host} host */
export function reader(host) {
  let token = 0;
  const { pane } = host;
  const current = (/** @type {number} */ mine) => mine === token && host.alive();

  function blank() {
    token += 1;
    pane.innerHTML = `<div class="pv-empty vrempty">${icon("i-mail")}Choose a message to read it.</div>`;
  }

  /** @param {number} nid */
  function mark(nid) {
    for (const row of host.rows()?.querySelectorAll(".message-row") ?? []) {
      const on = Number(row.getAttribute("data-nid")) === nid;
      row.classList.toggle("on", on);
      row.setAttribute("aria-selected", String(on));
      if (on) row.classList.remove("unread");
    }
  }

  /** @param {number} nid @param {boolean} [remote] */
  async function read(nid, remote = false) {
    host.state.nid = nid;
    mark(nid);
    host.setMobile("read");
    const mine = ++token;
    pane.innerHTML = '<div class="pv-wait"><span class="spin"></span>Opening...</div>';
    let m;
    try {
      m = await viewMessage(nid);
    } catch (error) {
      if (!current(mine)) return;
      pane.innerHTML = `<div class="rhead"><button type="button" class="back" data-back>${icon("i-arrow")}Back</button></div>` +
        `<div class="note bad">${icon("i-warn")}<div><b>This message cannot be opened</b><div>${esc(error)}</div>` +
        "<div>Repair recovers every message of the file it can prove complete into a new PST.</div>" +
        `<div class="row"><button type="button" class="btn line small" data-vtool="repair">${icon("i-wrench")}Repair the file</button></div></div></div>`;
      return;
    }
    if (!current(mine)) return;
    pane.innerHTML = head(m) + '<div id="rbody" class="rbody"></div>';
    const box = /** @type {HTMLElement} */ (pane.querySelector("#rbody"));
    if (!m.html_base64) {
      box.innerHTML = plainBody(m);
      return;
    }
    let html;
    try {
      html = decodeHtml(m.html_base64, m.html_charset);
    } catch {
      // Not base64 after all: there is no HTML to show, only the text.
      box.innerHTML = plainBody(m);
      return;
    }
    for (const { ref, att } of cidPlan(html, m.attachments ?? [])) {
      try {
        const data = await viewAttachment(nid, att.index);
        if (!current(mine)) return;
        html = inlineCid(html, ref, att.mime, data);
      } catch {
        if (!current(mine)) return;
      }
    }
    const blocked = hasRemote(html) && !remote;
    try {
      await viewFrame(html, remote);
    } catch {
      return;
    }
    if (!current(mine)) return;
    box.innerHTML = (blocked
      ? `<div class="rbar">${icon("i-lock")}<span>Remote images are blocked to protect your privacy.</span>` +
        '<button type="button" class="btn ghost small" data-remote>Show images</button></div>'
      : "") + '<iframe sandbox="" title="Message" referrerpolicy="no-referrer"></iframe>';
    /** @type {HTMLIFrameElement} */ (box.querySelector("iframe")).src = `${frameUrl()}?n=${nid}-${Date.now()}`;
  }

  /** @param {number} nid @param {number} index */
  async function save(nid, index) {
    try {
      const path = await viewSaveAttachment(nid, index);
      if (path) toast(`Saved to ${path}`);
    } catch (error) {
      toast(`Could not save: ${String(error).replace(/^Could not save: /, "")}`, 6000);
    }
  }

  pane.addEventListener("click", (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest("[data-back]")) return host.setMobile("list");
    if (target.closest("[data-remote]") && host.state.nid != null) return void read(host.state.nid, true);
    const chip = target.closest("[data-att]");
    if (chip && host.state.nid != null) void save(host.state.nid, Number(chip.getAttribute("data-att")));
  });

  return {
    read,
    blank,
    /** Drops every reading under way. */
    stop() { token += 1; },
  };
}

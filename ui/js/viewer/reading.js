// @ts-check
// The reading pane: one message's head, attachment chips and body. An HTML
// body only ever reaches the sandboxed frame, with its inline images filled
// in from the message's own attachments and remote content blocked until
// the reader asks for it.
import { frameUrl, viewAttachment, viewFrame, viewMessage, viewSaveAttachment } from "../bridge.js";
import { concat, html, icon, put, size, toast } from "../ui.js";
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
  const address = from.email && from.email !== sender ? html` <span class="muted">&lt;${from.email}&gt;</span>` : "";
  const lines = /** @type {[string, Person[]][]} */ ([["To", m.to], ["Cc", m.cc], ["Bcc", m.bcc]])
    .map(([label, people]) => (names(people) ? html`<div class="rc">${label}: ${names(people)}</div>` : ""));
  const files = (m.attachments ?? []).map((/** @type {any} */ a) => {
    const b = attBadge(a.filename);
    return concat(
      html`<button type="button" class="achip" data-att="${a.index}" title="Save ${a.filename}">`,
      html`<span class="ft sm a-${b.kind}">${b.label}</span><div><b>${a.filename}</b>`,
      html`<span class="small">${size(a.size)}</span></div>${icon("i-down")}</button>`);
  });
  // Not a file that can be saved from here: shown so the reader knows it is there.
  const held = heldBack(m.notes).map((h) => concat(
    html`<div class="achip held" title="${h.name || "(no name)"}: ${h.what}, not saved with the message">`,
    html`<span class="ft sm a-${h.kind}">${h.label}</span><div><b>${h.name || "(no name)"}</b>`,
    html`<span class="small">${h.what}</span></div></div>`));
  // The list's avatar: a message without a sender has the blank one there too.
  const who = from.name || from.email || "";
  const avatarTone = tone(who);
  return concat(
    html`<div class="rhead"><button type="button" class="back" data-back>${icon("i-arrow")}Back to messages</button>`,
    html`<h3>${m.subject || "(no subject)"}${m.importance === 2 ? html` <span class="pill bad">High importance</span>` : ""}</h3>`,
    html`<div class="rmeta"><span class="avatar${avatarTone ? ` ${avatarTone}` : ""}">${initials(who)}</span>`,
    html`<div class="rwho sel"><b>${sender}</b>${address}${lines}</div>`,
    html`<time>${longDate(m.date)}</time></div>`,
    files.length || held.length ? html`<div class="ratt">${files}${held}</div>` : "", html`</div>`);
}

/** The plain body, for a message without HTML. @param {any} m */
function plainBody(m) {
  const text = m.body ? m.body
    : m.rtf_only ? "This message's text is only in its message.rtf attachment." : "(This message has no text.)";
  return html`<pre class="txt sel">${text}</pre>`;
}

/** @param {Host} host */
export function reader(host) {
  let token = 0;
  const { pane } = host;
  const current = (/** @type {number} */ mine) => mine === token && host.alive();

  function blank() {
    token += 1;
    put(pane, html`<div class="pv-empty vrempty">${icon("i-mail")}Choose a message to read it.</div>`);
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
    put(pane, html`<div class="pv-wait"><span class="spin"></span>Opening...</div>`);
    let m;
    try {
      m = await viewMessage(nid);
    } catch (error) {
      if (!current(mine)) return;
      put(pane, concat(
        html`<div class="rhead"><button type="button" class="back" data-back>${icon("i-arrow")}Back</button></div>`,
        html`<div class="note bad">${icon("i-warn")}<div><b>This message cannot be opened</b><div>${String(error)}</div>`,
        html`<div>Repair recovers every message of the file it can prove complete into a new PST.</div>`,
        html`<div class="row"><button type="button" class="btn line small" data-vtool="repair">${icon("i-wrench")}Repair the file</button></div></div></div>`));
      return;
    }
    if (!current(mine)) return;
    put(pane, concat(head(m), html`<div id="rbody" class="rbody"></div>`));
    const box = /** @type {HTMLElement} */ (pane.querySelector("#rbody"));
    if (!m.html_base64) {
      put(box, plainBody(m));
      return;
    }
    // The message's own HTML, which only ever reaches the sandboxed frame.
    let page;
    try {
      page = decodeHtml(m.html_base64, m.html_charset);
    } catch {
      // Not base64 after all: there is no HTML to show, only the text.
      put(box, plainBody(m));
      return;
    }
    for (const { ref, att } of cidPlan(page, m.attachments ?? [])) {
      try {
        const data = await viewAttachment(nid, att.index);
        if (!current(mine)) return;
        page = inlineCid(page, ref, att.mime, data);
      } catch {
        if (!current(mine)) return;
      }
    }
    const blocked = hasRemote(page) && !remote;
    try {
      await viewFrame(page, remote);
    } catch {
      return;
    }
    if (!current(mine)) return;
    put(box, concat(
      blocked
        ? concat(html`<div class="rbar">${icon("i-lock")}<span>Remote images are blocked to protect your privacy.</span>`,
          html`<button type="button" class="btn ghost small" data-remote>Show images</button></div>`)
        : "",
      html`<iframe sandbox="" title="Message" referrerpolicy="no-referrer"></iframe>`));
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

// A WebDriver client over plain HTTP (W3C WebDriver), just large enough to
// drive the real application through WebKitWebDriver.
import { spawn } from "node:child_process";
import net from "node:net";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * Starts WebKitWebDriver on a free loopback port, in a process group of its
 * own that also holds the application it starts and the web view's helper
 * processes, so `stop` ends all of them and nothing outlives the test.
 * Everything they print is kept: WebKit writes the page's console there when
 * driven, which is where a refused request shows its status.
 */
export async function startDriver({ binary = "WebKitWebDriver", env = {} } = {}) {
  const port = await freePort();
  const child = spawn(binary, [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
    detached: true,
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const signalGroup = (signal) => {
    try {
      process.kill(-child.pid, signal);
      return true;
    } catch {
      return false;  // the group is gone
    }
  };
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const base = `http://127.0.0.1:${port}`;
  const driver = {
    base,
    output: () => output,
    async stop() {
      if (!signalGroup("SIGTERM")) return;
      await Promise.race([exited, sleep(2000)]);
      // Whatever of the group is left (the application, its helpers) goes too.
      for (let i = 0; i < 20 && signalGroup(0); i++) await sleep(50);
      signalGroup("SIGKILL");
    },
    async session(application) {
      const value = await request(base, "POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: application, args: [] } } },
      });
      return new Session(base, value.sessionId, () => output);
    },
  };
  for (let i = 0; i < 100; i++) {
    try {
      await request(base, "GET", "/status");
      return driver;
    } catch {
      await sleep(50);
    }
  }
  await driver.stop();
  throw new Error(`WebKitWebDriver did not start:\n${output}`);
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

export class Session {
  constructor(base, id, output = () => "") {
    this.base = base;
    this.id = id;
    this.output = output;
  }

  /**
   * A session lost to a crashed or stuck web view says only that: what the
   * driver, the application and WebKit printed last comes with the error.
   */
  async command(method, path, body) {
    try {
      return await request(this.base, method, `/session/${this.id}${path}`, body);
    } catch (error) {
      if (!this.lostSaid && /invalid session id|Could not parse script result|page crash/.test(error.message)) {
        this.lostSaid = true;
        error.message += `\n-- what the driver and the application printed last:\n${this.output().slice(-4000)}`;
      }
      throw error;
    }
  }

  title() { return this.command("GET", "/title"); }
  url() { return this.command("GET", "/url"); }
  navigate(url) { return this.command("POST", "/url", { url }); }
  rect() { return this.command("GET", "/window/rect"); }
  setRect(rect) { return this.command("POST", "/window/rect", rect); }
  screenshot() { return this.command("GET", "/screenshot").then((png) => Buffer.from(png, "base64")); }
  frame(element) { return this.command("POST", "/frame", { id: element }); }
  parentFrame() { return this.command("POST", "/frame/parent", {}); }
  close() { return this.command("DELETE", ""); }

  /** The first element matching `css`; an element reference for click and keys. */
  async find(css) {
    const found = await this.command("POST", "/element", { using: "css selector", value: css });
    return found;
  }
  async click(css) {
    const element = await this.find(css);
    const id = Object.values(element)[0];
    return this.command("POST", `/element/${id}/click`, {});
  }

  /**
   * Presses keys as a person would, on whatever has the focus: each chord is
   * an array of keys held together ("Control", "Shift", "Meta", "ArrowDown",
   * "Enter", "Escape", or one character), or a text typed key by key.
   */
  async keys(...chords) {
    const codes = { Control: "\uE009", Shift: "\uE008", Meta: "\uE03D", Alt: "\uE00A", ArrowDown: "\uE015",
      ArrowUp: "\uE013", Enter: "\uE007", Escape: "\uE00C", Backspace: "\uE003" };
    const actions = [];
    for (const chord of chords) {
      const keys = Array.isArray(chord) ? chord.map((k) => codes[k] ?? k) : [...chord];
      if (Array.isArray(chord)) {
        for (const k of keys) actions.push({ type: "keyDown", value: k });
        for (const k of [...keys].reverse()) actions.push({ type: "keyUp", value: k });
      } else {
        for (const k of keys) actions.push({ type: "keyDown", value: k }, { type: "keyUp", value: k });
      }
    }
    await this.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.command("DELETE", "/actions");
  }

  /**
   * Runs `fn` (an async function, as source) in the page with `args` and
   * gives its result; a throw in the page comes back as a rejection here.
   */
  async run(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn})(...Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`;
    const outcome = await this.command("POST", "/execute/async", { script, args });
    if (!outcome.ok) throw new Error(`in the page: ${outcome.error}`);
    return outcome.value;
  }
}

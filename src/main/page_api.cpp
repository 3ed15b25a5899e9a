/*
 * Builds the script that gives the page its way to call commands and hear events. The C++ values
 * become constants at the head of one closure, and the fixed text after them uses those names. A
 * call goes out through fetch, while events come in through a function on window that passes them
 * to the registered handlers.
 */
#include "main/page_api.h"

#include <nlohmann/json.hpp>

#include "main/ipc.h"

namespace quellbox {
namespace {

// The first line leaves the closure in a frame or under another origin, so nothing is defined
// there. Each handler gets its own id, so one function registered twice can be removed once.
// Dispatch walks a copy of the handlers, which lets one remove itself while running, and an error
// in one does not stop the rest.
constexpr std::string_view kBody = R"js(
  if (window.location.origin !== pageOrigin || window.top !== window) return;
  const handlers = new Map();
  let nextId = 1;

  const invoke = (command, args) => Promise.resolve().then(() => {
    const body = JSON.stringify(args === undefined ? {} : args);
    return fetch("ipc://localhost/" + encodeURIComponent(String(command)), {
      method: "POST",
      headers: { "Content-Type": "text/plain;charset=UTF-8", [keyHeader]: key },
      body,
    });
  }).then((response) => response.text().then((text) => {
    if (!response.ok) throw text;
    return text === "" ? null : JSON.parse(text);
  }));

  const listen = (event, handler) => Promise.resolve().then(() => {
    if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
    const name = String(event);
    const id = nextId++;
    if (!handlers.has(name)) handlers.set(name, new Map());
    handlers.get(name).set(id, handler);
    return () => { const set = handlers.get(name); if (set) set.delete(id); };
  });

  Object.defineProperty(window, "__QUELLBOX_EVENT__", {
    value: (name, payloadJson) => {
      const set = handlers.get(name);
      if (!set) return;
      let payload = null;
      try { payload = payloadJson === "" ? null : JSON.parse(payloadJson); } catch (_) { return; }
      for (const [id, handler] of [...set]) {
        try { handler({ event: name, id, payload }); } catch (error) { console.error(error); }
      }
    },
  });

  Object.defineProperty(window, "__QUELLBOX__", {
    value: Object.freeze({
      invoke,
      listen,
      onDragDrop: (handler) => listen(dragDropEvent, handler),
      os: "linux",
    }),
  });
)js";

constexpr std::string_view kDriven = R"js(
  Object.defineProperty(window, "__QUELLBOX_RUN_KEY__", { value: key });
  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push({ directive: event.violatedDirective, blocked: event.blockedURI, sample: event.sample });
  }, true);
  Object.defineProperty(window, "__QUELLBOX_VIOLATIONS__", { value: violations });
)js";

// Dumping as JSON adds the quotes and escapes, so a quote or backslash in the text cannot end the
// literal early.
std::string js_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

std::string page_api_script(std::string_view run_key, bool driven) {
  std::string script = "(() => {\n  \"use strict\";\n";
  script += "  const key = " + js_string(run_key) + ";\n";
  script += "  const keyHeader = " + js_string(kKeyHeader) + ";\n";
  script += "  const pageOrigin = " + js_string(kPageOrigin) + ";\n";
  script += "  const dragDropEvent = " + js_string(kDragDropEvent) + ";\n";
  script += kBody;
  // Must stay inside the closure, because it reads the key constant, and after the body, whose
  // early return then skips it too.
  if (driven) script += kDriven;
  script += "})();\n";
  return script;
}

}  // namespace quellbox

// The shell's own start-up script of the page: run at document start in the
// top frame of the page's origin only, before any script of the page, it puts
// the page API on the window as one frozen global, `window.__QUELLBOX__`:
//
//   invoke(command, args)  -> Promise of the command's JSON answer; rejects
//                             with the command's error text (a string)
//   listen(event, handler) -> Promise of the function that ends the listening;
//                             the handler gets {event, id, payload}
//   onDragDrop(handler)    -> the same for files dragged onto the window, with
//                             payload {type: "enter"|"over"|"drop"|"leave",
//                             paths, position: {x, y}}
//   os                     -> "linux"
//
// The shell delivers events by calling `window.__QUELLBOX_EVENT__(name,
// payloadJson)` (a property that the page cannot replace). The run's key
// lives only inside the script's closure.
#pragma once

#include <string>
#include <string_view>

namespace quellbox {

// The event name under which drags of files reach the page.
inline constexpr std::string_view kDragDropEvent = "quellbox://drag-drop";

// The script for this run. When a WebDriver drives the application (and only
// then) it also keeps every content-security-policy violation of the page in
// `window.__QUELLBOX_VIOLATIONS__`, so a test can prove that the page loads
// without one, and shows the key as `window.__QUELLBOX_RUN_KEY__`, so a test
// can send the malformed calls that the page API never sends.
[[nodiscard]] std::string page_api_script(std::string_view run_key, bool driven);

}  // namespace quellbox

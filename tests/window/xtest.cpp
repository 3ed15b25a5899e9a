// A person at the keyboard and mouse, for the window's tests under Xvfb.
//
// quellbox-xtest drag X Y FILE...
//   A stand-in for a file manager: shows a small window at the top left,
//   presses the pointer on it, drags the files (as a text/uri-list, the way
//   file managers offer them) to the root position (X, Y), lingers there and
//   lets go. Exits 0 once the drag has ended, 1 when the target refused the
//   drop, 2 when nothing happened within 10 seconds.
//
// quellbox-xtest type X Y KEY...
//   Moves the pointer to (X, Y), waits until a dialog is there, gives it the
//   focus and types each KEY: a
//   key name in angle brackets ("<Return>", "<Escape>", "<ctrl+l>" with
//   Control held) or a text typed character by character. Exits 3 when no
//   dialog came.
//
// quellbox-xtest shot FILE.png
//   Saves the whole screen.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Drag {
  std::vector<std::string> uris;
  GtkWidget* source = nullptr;
  int target_x = 0, target_y = 0;
  int step = 0;
  bool accepted = false;
};

constexpr int kStart = 60;   // the press, inside the source window
constexpr int kTravel = 24;  // moves on the way to the target
constexpr int kLinger = 12;  // moves over the target ("over" events)

// XTest events are the server's own, as a person's would be; GTK takes
// them like any other, which synthesised (sent) events it does not.
Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void warp(int x, int y) {
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  XFlush(x_display());
}

void button(bool press) {
  XTestFakeButtonEvent(x_display(), 1, press ? True : False, CurrentTime);
  XFlush(x_display());
}

gboolean next_step(gpointer data) {
  auto& drag = *static_cast<Drag*>(data);
  const int step = drag.step++;
  if (step == 0) {
    warp(kStart, kStart);
  } else if (step == 1) {
    button(true);
  } else if (step < 2 + kTravel) {
    const double t = static_cast<double>(step - 1) / kTravel;
    warp(kStart + static_cast<int>((drag.target_x - kStart) * t),
         kStart + static_cast<int>((drag.target_y - kStart) * t));
  } else if (step < 2 + kTravel + kLinger) {
    warp(drag.target_x + (step % 2 == 0 ? 3 : -3), drag.target_y + (step % 3));
  } else {
    warp(drag.target_x, drag.target_y);
    button(false);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// One key, with Shift held when the character sits on the shifted level.
void press_key(KeySym symbol) {
  Display* display = x_display();
  const KeyCode code = XKeysymToKeycode(display, symbol);
  if (code == 0) return;
  const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XFlush(display);
  g_usleep(15000);
}

// The top-level window under the pointer once it is a dialog (it names a
// window it belongs to), or 0 after five seconds.
Window dialog_under_pointer() {
  Display* display = x_display();
  for (int attempt = 0; attempt < 100; ++attempt) {
    Window root = 0, child = 0, owner = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask);
    if (child != 0 && XGetTransientForHint(display, child, &owner) != 0) return child;
    g_usleep(50000);
  }
  return 0;
}

int type_keys(int argc, char** argv) {
  warp(std::atoi(argv[2]), std::atoi(argv[3]));
  const Window dialog = dialog_under_pointer();
  if (dialog == 0) return 3;
  // No window manager gives a new window the focus, so the dialog is given
  // it, as a click would.
  XSetInputFocus(x_display(), dialog, RevertToPointerRoot, CurrentTime);
  XSync(x_display(), False);
  g_usleep(200000);
  for (int i = 4; i < argc; ++i) {
    const std::string key = argv[i];
    if (key.size() > 2 && key.front() == '<' && key.back() == '>') {
      std::string name = key.substr(1, key.size() - 2);
      const bool control = name.starts_with("ctrl+");
      if (control) name.erase(0, 5);
      const KeyCode ctrl = XKeysymToKeycode(x_display(), XK_Control_L);
      if (control) XTestFakeKeyEvent(x_display(), ctrl, True, CurrentTime);
      press_key(XStringToKeysym(name.c_str()));
      if (control) XTestFakeKeyEvent(x_display(), ctrl, False, CurrentTime);
      XFlush(x_display());
      g_usleep(300000);  // a key may open a part of the dialog (the location entry)
      continue;
    }
    for (const char c : key) press_key(static_cast<unsigned char>(c));  // Latin-1 keysyms are the characters
    g_usleep(300000);  // the entry completes what was typed before it takes the next key
  }
  XSync(x_display(), False);
  return 0;
}

int drag_files(int argc, char** argv) {
  Drag drag;
  drag.target_x = std::atoi(argv[2]);
  drag.target_y = std::atoi(argv[3]);
  for (int i = 4; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri != nullptr) drag.uris.emplace_back(uri);
    g_free(uri);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  drag.source = window;
  GtkTargetEntry entry = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(window, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer d) {
                     auto& drag = *static_cast<Drag*>(d);
                     std::vector<gchar*> uris;
                     for (auto& uri : drag.uris) uris.push_back(uri.data());
                     uris.push_back(nullptr);
                     gtk_selection_data_set_uris(data, uris.data());
                   }),
                   &drag);
  g_signal_connect(window, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     g_timeout_add(
                         300,
                         [](gpointer) -> gboolean {
                           gtk_main_quit();
                           return G_SOURCE_REMOVE;
                         },
                         nullptr);
                   }),
                   nullptr);
  g_signal_connect(window, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) -> gboolean { std::exit(1); }),
                   nullptr);
  gtk_widget_show_all(window);
  g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        g_timeout_add(40, next_step, data);
        return G_SOURCE_REMOVE;
      },
      &drag);
  g_timeout_add_seconds(
      10, [](gpointer) -> gboolean { std::exit(2); }, nullptr);
  gtk_main();
  return 0;
}

// The whole screen as a PNG: what a person would see, dialogs included.
int screenshot(const char* file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  const bool saved = shot != nullptr && gdk_pixbuf_save(shot, file, "png", nullptr, nullptr);
  if (shot != nullptr) g_object_unref(shot);
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (!((command == "drag" || command == "type") && argc >= 5) && !(command == "shot" && argc == 3)) {
    g_printerr("usage: quellbox-xtest drag X Y FILE... | type X Y KEY... | shot FILE.png\n");
    return 64;
  }
  gtk_init(nullptr, nullptr);
  if (command == "shot") return screenshot(argv[2]);
  return command == "drag" ? drag_files(argc, argv) : type_keys(argc, argv);
}

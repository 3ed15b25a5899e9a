// quellbox-drag-source X Y FILE...
// A stand-in for a file manager under Xvfb: shows a small window at the top
// left, presses the pointer on it through XTest, drags the files (as a
// text/uri-list, the way file managers offer them) to the root position
// (X, Y), lingers there and lets go. Exits 0 once the drag has ended, 1 when
// the target refused the drop, 2 when nothing happened within 10 seconds.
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

constexpr int kStart = 60;      // the press, inside the source window
constexpr int kTravel = 24;     // moves on the way to the target
constexpr int kLinger = 12;     // moves over the target ("over" events)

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
    warp(kStart + static_cast<int>((drag.target_x - kStart) * t), kStart + static_cast<int>((drag.target_y - kStart) * t));
  } else if (step < 2 + kTravel + kLinger) {
    warp(drag.target_x + (step % 2 == 0 ? 3 : -3), drag.target_y + (step % 3));
  } else {
    warp(drag.target_x, drag.target_y);
    button(false);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    g_printerr("usage: quellbox-drag-source X Y FILE...\n");
    return 64;
  }
  gtk_init(nullptr, nullptr);
  Drag drag;
  drag.target_x = std::atoi(argv[1]);
  drag.target_y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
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
                     g_timeout_add(300, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
                   }),
                   nullptr);
  g_signal_connect(window, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) -> gboolean {
                     std::exit(1);
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  g_timeout_add(500, [](gpointer data) -> gboolean {
    g_timeout_add(40, next_step, data);
    return G_SOURCE_REMOVE;
  }, &drag);
  g_timeout_add_seconds(10, [](gpointer) -> gboolean { std::exit(2); }, nullptr);
  gtk_main();
  return 0;
}

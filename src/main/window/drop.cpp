// Files dragged onto the window. The web view itself is no drop target: a
// box around it takes the drags, so WebKit never sees a dropped file and
// never navigates to one. The page hears of a drag of files as the event
// {type: "enter" | "over" | "drop" | "leave", paths, position: {x, y}},
// with the full paths on "enter" and "drop". A drag that holds no local
// file (a link dragged out of a page) is refused and never announced.
#include "main/page_api.h"
#include "window/shell.h"

namespace quellbox::shell {
namespace {

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

GtkTargetList* file_targets() {
  static GtkTargetList* const targets = [] {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, uri_list(), 0, 0);
    return list;
  }();
  return targets;
}

bool carries_uris(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_dest_find_target(widget, context, file_targets()) == uri_list();
}

std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

Shell& shell_of(gpointer data) { return *static_cast<Shell*>(data); }

}  // namespace

void Shell::send_drop(const DropTracker::Event& event) {
  nlohmann::ordered_json payload = {{"type", event.type}};
  if (event.paths) payload["paths"] = *event.paths;
  payload["position"] = {{"x", event.x}, {"y", event.y}};
  desktop_->events.emit_to(view_, kDragDropEvent, payload);
}

void Shell::follow_drops(GtkWidget* target) {
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  gtk_drag_dest_set(target, static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_set_target_list(target, file_targets());

  const auto motion = [](GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                         gpointer data) -> gboolean {
    if (!carries_uris(widget, context)) return FALSE;
    Shell& shell = shell_of(data);
    const DropTracker::Motion step = shell.drop_.motion(x, y);
    if (step.fetch_paths) gtk_drag_get_data(widget, context, uri_list(), time);  // "enter" waits for the paths
    if (step.event) shell.send_drop(*step.event);
    gdk_drag_status(context, step.accept ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
    return TRUE;
  };

  const auto leave = [](GtkWidget*, GdkDragContext*, guint, gpointer data) {
    shell_of(data).drop_.leave();
    g_idle_add(
        [](gpointer data) -> gboolean {
          Shell& shell = shell_of(data);
          if (auto event = shell.drop_.settle_leave()) shell.send_drop(*event);
          return G_SOURCE_REMOVE;
        },
        data);
  };

  const auto dropped = [](GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                          gpointer data) -> gboolean {
    if (!carries_uris(widget, context)) return FALSE;
    shell_of(data).drop_.drop(x, y);
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
  };

  const auto received = [](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    Shell& shell = shell_of(data);
    const DropTracker::Received step = shell.drop_.received(local_paths(selection));
    if (step.event) shell.send_drop(*step.event);
    if (step.finished) gtk_drag_finish(context, *step.finished, FALSE, time);
  };

  g_signal_connect(target, "drag-motion", G_CALLBACK(+motion), this);
  g_signal_connect(target, "drag-leave", G_CALLBACK(+leave), this);
  g_signal_connect(target, "drag-drop", G_CALLBACK(+dropped), this);
  g_signal_connect(target, "drag-data-received", G_CALLBACK(+received), this);
}

}  // namespace quellbox::shell

// Everything the desktop core asks of the desktop, in one place. The GTK
// implementation lives in platform/gtk, the test one in platform/test.
#pragma once

#include "quellbox/dialogs.h"
#include "quellbox/event_sink.h"
#include "quellbox/known_folders.h"
#include "quellbox/main_thread.h"
#include "quellbox/notifier.h"
#include "quellbox/opener.h"
#include "quellbox/tasks.h"

namespace quellbox {

// Non-owning: whoever builds the desktop keeps each facility alive for as
// long as any command or task may use it (the life of the process).
struct Desktop {
  Dialogs& dialogs;
  Opener& opener;
  Notifier& notifier;
  KnownFolders& folders;
  EventSink& events;
  MainThread& main;
  TaskRuntime& tasks;
};

}  // namespace quellbox

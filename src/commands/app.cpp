/*
 * Registers the shared states, each keyed by its own type, so `App::state` finds one only under
 * that exact type.
 */
#include "commands/app.h"

#include "jobs/jobs.h"
#include "jobs/preview.h"
#include "viewer/frame.h"
#include "viewer/open.h"

namespace quellbox::commands {

void manage_shared_states(App& app) {
  app.manage(std::make_shared<jobs::Jobs>());
  app.manage(std::make_shared<jobs::Preview>());
  app.manage(std::make_shared<viewer::Open>());
  app.manage(std::make_shared<viewer::Frame>());
}

}  // namespace quellbox::commands

#include "main/setup.h"

#include "commands/app.h"
#include "jobs/jobs.h"
#include "jobs/store.h"

namespace quellbox {

Outcome<> setup_app(commands::App& app) {
  // Whatever the job file holds, start-up goes on: a bad file loads nothing.
  if (std::shared_ptr<jobs::Jobs> jobs = app.state<jobs::Jobs>()) jobs::load_jobs(*jobs, app);
  return {};
}

}  // namespace quellbox

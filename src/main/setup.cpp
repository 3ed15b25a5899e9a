#include "main/setup.h"

#include "commands/app.h"
#include "jobs/jobs.h"

namespace quellbox {

Outcome<> setup_app(commands::App& app) {
  if (std::shared_ptr<jobs::Jobs> jobs = app.state<jobs::Jobs>()) {
    // The job store fills the list from jobs.json here once it exists; until
    // then the list starts empty and nothing is read.
    (void)jobs;
  }
  return {};
}

}  // namespace quellbox

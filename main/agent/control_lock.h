#pragma once

#include "core/file_lock.h"

namespace Agent {

/// Changes of the job from any process of this user take turns: a link
/// racing a removal would otherwise leave a job running whose file is gone.
/// Held by the job's operations and by removal.
class ControlLock {
  public:
    ControlLock();

  private:
    FileLock lock_;
};

/// Whether there is a product to run: removal takes the agent folder away.
/// Asked under the control lock, so that work finishing after a removal (a
/// late lookup answer, an automatic re-install, a start) writes nothing.
bool installed();

} // namespace Agent

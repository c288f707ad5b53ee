// The main-thread dispatcher of the window program: tasks become queued
// calls on the Qt event loop of the main thread.
#pragma once

#include <QObject>

#include "platform/MainThreadDispatcher.h"

namespace tessaro {

class TQtDispatcher final : public platform::TMainThreadDispatcher {
  public:
    // Create it on the main thread, after the application object.
    TQtDispatcher() = default;
    void Post(TTask task) override;

  private:
    // Tasks are queued on this object; those still queued when it goes are
    // dropped with it.
    QObject FContext;
};

}  // namespace tessaro

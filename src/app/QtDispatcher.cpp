/*
 * Runs each posted task later, on FContext's thread, through its event loop.
 */
#include "app/QtDispatcher.h"

#include <QMetaObject>

namespace tessaro {

void TQtDispatcher::Post(TTask task) {
    QMetaObject::invokeMethod(&FContext, std::move(task), Qt::QueuedConnection);
}

}  // namespace tessaro

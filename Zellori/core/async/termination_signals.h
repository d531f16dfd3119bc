// SIGTERM and SIGINT as a request to quit: the event loop ends the way a quit from the program's
// own menu ends it, so everything that runs on the way out (a last save, stopping children) runs
// for a logout or a Ctrl+C too.
#pragma once

class QCoreApplication;

namespace zellori {

// Makes SIGTERM and SIGINT quit `application`'s event loop. The signals are caught, not
// blocked, so programs the process starts get their usual handling.
void quitOnTerminationSignals(QCoreApplication& application);

}  // namespace zellori

// Stand-in for the session's end message: SIGTERM (the session ends) and
// SIGINT (Ctrl+C) close the window the normal way, so the engine is stopped
// and the pages of the run are removed.
#pragma once

class QWidget;

// Installs the handlers for the rest of the process; Window is closed on the
// event loop, never from inside the signal handler. Call once.
void CloseOnSessionEnd(QWidget& Window);

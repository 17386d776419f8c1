// SIGINT and SIGTERM as a request to stop: a terminal's Ctrl-C or a session ending ends a
// measurement the way its own end does, so the result is saved instead of lost. Main thread.
#pragma once

namespace lmsview {

// Installs the handlers (SA_RESTART: a read or write under way is resumed, not failed; a
// sleep still ends early, which is what a polling loop wants).
void install_stop_signals();

// True once either signal has arrived.
bool stop_requested();

}  // namespace lmsview

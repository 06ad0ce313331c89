// Until the splash hand-over joins this library, commands tests link this: it records the
// ready signal the way the hand-over's first step does.
#include "app/splash.h"

namespace pelmor::app {

void on_splash_ready(App& app) { app.state.splash_ready_seen = true; }

}  // namespace pelmor::app

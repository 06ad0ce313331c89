#include "app/reply_waiting.h"

namespace pelmor::app {

void set_reply_waiting(App& app, bool on) { app.state.reply_waiting = on; }

}  // namespace pelmor::app

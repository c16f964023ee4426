#include "parlomat/state/key_stop.h"

namespace kuv {

void KeyThreadStop::request()
{
    requested_.store(true);
    // Without the event the flag alone stops the thread.
    event_.signal();
}

}  // namespace kuv

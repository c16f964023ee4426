// Wake-up handling: opens a dialog and its listening session.
#pragma once

#include <boost/system/error_code.hpp>

namespace kuv {

int wakeup_cb(void* usr_data_wk, const char* dialog_id, const char* key_word, float score,
              int wakeup_result, float angle, int usr_set);
// Session time-out handler; runs on the timer thread.
void wakeup_timeout_cb(const boost::system::error_code& error);
// Tells the engine to end its listening session.
void set_unwk_state();

}  // namespace kuv

// The voice engine's C interface as the daemon uses it. The engine library
// (libkuv_sdk.so) is closed; this header declares only what the daemon calls
// and the callbacks it registers. A device's library drops in at link time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum VADEventStatus {
    EVENT_VAD_NORMAL = 0,
    EVENT_VAD_BEGIN = 1,
    EVENT_VAD_END = 2,
    EVENT_VAD_BEGIN_TIMEOUT = 3,
    EVENT_VAD_END_TIMEOUT = 4,
};

enum networkStatusCode {
    SLOW_SPEED = 0,
    VERY_SLOW_SPEED = 1,
    CONNECTED = 2,
    RECONNECTING = 3,
    CLOSED = 4,
    SHUTDOWN = 5,
    IDLE = 6,
    RECOVERED = 7,
};

enum netEventType {
    MERVANI_FINAL_RESULT = 0,
    MERVANI_TEMP_RESULT = 1,
    MERVANI_ERROR = 2,
    MERVANI_VAD = 3,
    MERVANI_SEMANTICS = 4,
};

// Called on the engine's threads, possibly at the same time. Text arguments
// are never null and belong to the engine for the length of the call.
typedef int (*kuv_wakeup_cb)(void* usr_data_wk, const char* dialog_id, const char* key_word, float score,
                             int wakeup_result, float angle, int usr_set);
typedef void (*kuv_net_event_cb)(const char* id, int type, int rc, const char* msg);
typedef void (*kuv_net_status_cb)(enum networkStatusCode code, const char* msg);

// Unused callback slots and reserved parameters are passed as null.
// The three context pointers are handed back to nobody; the engine may keep
// them. wakeup_threshold is the wake-word detection threshold, 0 to 1.
int init_system(const char* serial_num, const char* config_path, void* reserved_audio, kuv_wakeup_cb wakeup_cb,
                void* reserved_cb1, void* reserved_cb2, void* reserved_cb3, void* reserved_cb4,
                kuv_net_event_cb net_event_cb, kuv_net_status_cb net_status_cb, void* reserved_cb5,
                int* usr_data_wakeup, int* usr_data_event, int* usr_data_status, double wakeup_threshold);

int get_key_word_list_size(void);
const char* get_key_word_at(int index);
int start_service(void);
// Ends the listening session (the engine leaves its awake state).
int set_unwakeup_status(void);
// 1 mutes the microphone, 0 unmutes it.
int set_mute_mode(int mute);
const char* get_client_id(void);
int stop_service(void);
int terminate_system(void);

#ifdef __cplusplus
}
#endif

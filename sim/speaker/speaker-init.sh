#!/bin/bash
# First process of the simulated speaker's sandbox (simspeaker starts it as
# pid 1 of a private pid namespace). Starts the stand-in services, runs the
# daemon in the foreground, then collects its files and stops the services.
#
# usage: speaker-init.sh --out DIR --media-player PATH --led-service PATH
#                        --tts-service PATH --tts-port N --daemon PATH --resources DIR
#                        --serial S [--run-time N] [--no-mediaplayer] [--no-led]
#                        [--no-tts] [--tmp-dir NAME]... [--play] [--play-to DRIVER:DEVICE]
#                        [-- DAEMON_ARG...]
#
# Exit status: the daemon's, 128+N when a signal N ended it, 125 when the
# speaker could not be brought up.
set -u

readonly k_ready_timeout_s=20
readonly k_stop_timeout_s=5
readonly k_setup_failed=125

out='' media_player='' led_service='' tts_service='' tts_port='' daemon='' resources='' serial='' run_time=''
with_mediaplayer=1 with_led=1 with_tts=1
player_args=()
extra_args=()
daemon_env=()
tmp_dirs=()

fail() {
    echo "speaker-init: $*" >&2
    exit "$k_setup_failed"
}

while (($#)); do
    case $1 in
        --out) out=$2; shift 2 ;;
        --media-player) media_player=$2; shift 2 ;;
        --led-service) led_service=$2; shift 2 ;;
        --tts-service) tts_service=$2; shift 2 ;;
        --tts-port) tts_port=$2; shift 2 ;;
        --daemon) daemon=$2; shift 2 ;;
        --resources) resources=$2; shift 2 ;;
        --serial) serial=$2; shift 2 ;;
        --run-time) run_time=$2; shift 2 ;;
        --no-mediaplayer) with_mediaplayer=0; shift ;;
        --no-led) with_led=0; shift ;;
        --no-tts) with_tts=0; shift ;;
        --tmp-dir) tmp_dirs+=("$2"); shift 2 ;;
        --daemon-env) daemon_env+=("$2"); shift 2 ;;
        --play) player_args+=(--play); shift ;;
        --play-to) player_args+=(--play-to "$2"); shift 2 ;;
        --) shift; extra_args=("$@"); break ;;
        *) fail "unknown argument $1" ;;
    esac
done

service_names=()
service_pids=()
daemon_pid=

# The services and the daemon are started from a shell without job control,
# which would leave SIGINT and SIGQUIT ignored in them; they get the default
# actions back so a forwarded Ctrl-C ends the daemon as it would on a device.
run_with_default_signals() {
    exec env --default-signal=INT,QUIT "$@"
}

# Reads the service's output until its "ready" line; every line, that one
# included, goes to services.log under the service's name.
await_ready() {
    local name=$1 fd=$2 line status
    local deadline=$((SECONDS + k_ready_timeout_s))
    while ((SECONDS < deadline)); do
        IFS= read -r -t $((deadline - SECONDS)) -u "$fd" line
        status=$?
        if ((status > 128)); then
            break
        fi
        if [[ -n $line ]]; then
            printf '%s: %s\n' "$name" "$line" >>"$out/services.log"
        fi
        if ((status != 0)); then
            echo "speaker-init: $name ended before it was ready (see $out/services.log)" >&2
            return 1
        fi
        if [[ $line == ready ]]; then
            return 0
        fi
    done
    echo "speaker-init: $name was not ready within ${k_ready_timeout_s} s (see $out/services.log)" >&2
    return 1
}

start_service() {
    local name=$1
    shift
    local fd
    exec {fd}< <(run_with_default_signals "$@" </dev/null 3>&- 2>&1)
    service_names+=("$name")
    service_pids+=($!)
    if ! await_ready "$name" "$fd"; then
        exec {fd}<&-
        return 1
    fi
    # The rest of the output keeps flowing so a chatty service never blocks
    # on a full pipe.
    sed -u "s/^/$name: /" <&"$fd" >>"$out/services.log" 3>&- &
    exec {fd}<&-
}

stop_services() {
    local pid deadline
    for pid in "${service_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    deadline=$((SECONDS + k_stop_timeout_s))
    for pid in "${service_pids[@]}"; do
        while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do
            sleep 0.05
        done
        kill -KILL "$pid" 2>/dev/null
    done
}

# shellcheck disable=SC2317  # called from the traps below
signal_number() {
    kill -l "$1"
}

# shellcheck disable=SC2317
on_signal() {
    local signal=$1
    interrupted=1
    if [[ -n $daemon_pid ]]; then
        kill -s "$signal" "$daemon_pid" 2>/dev/null
        return
    fi
    stop_services
    exit $((128 + $(signal_number "$signal")))
}

trap 'on_signal TERM' TERM
trap 'on_signal INT' INT

# Kept open for writing for the whole run: with a writer present the daemon's
# reads of its key device block instead of seeing the end of the file. Only
# this shell may hold it; everything it starts gets 3>&-.
if [[ -p /dev/input/event0 ]]; then
    exec 3<>/dev/input/event0
fi

# SIGUSR1 closes that writer, for runs that want a key device which has gone:
# once the last writer (press-key) has closed as well, the daemon's reads of
# the FIFO see the end of the file. Trapped only once the daemon runs, so it
# cannot cut short the services' start-up.
# shellcheck disable=SC2317  # called from the trap below
release_key_writer() {
    interrupted=1
    exec 3>&-
}

start_media_player() {
    start_service MediaPlayer_Service "$media_player" \
        --journal "$out/journal/mediaplayer.journal" --keep-dir "$out/speech" "${player_args[@]}"
}

# SIGHUP restarts the media player as a service manager restarts a crashed
# service: the new process has a new pid and a new mailbox.
# shellcheck disable=SC2317  # called from the trap below
restart_media_player() {
    interrupted=1
    local i deadline
    for i in "${!service_names[@]}"; do
        [[ ${service_names[i]} == MediaPlayer_Service ]] || continue
        kill -TERM "${service_pids[i]}" 2>/dev/null
        deadline=$((SECONDS + k_stop_timeout_s))
        while kill -0 "${service_pids[i]}" 2>/dev/null && ((SECONDS < deadline)); do
            sleep 0.05
        done
        kill -KILL "${service_pids[i]}" 2>/dev/null
        unset 'service_names[i]' 'service_pids[i]'
    done
    start_media_player
}

if ((with_led)); then
    start_service kuv_ledservice "$led_service" \
        --journal "$out/journal/led.journal" || { stop_services; exit "$k_setup_failed"; }
fi
if ((with_mediaplayer)); then
    start_media_player || { stop_services; exit "$k_setup_failed"; }
fi
if ((with_tts)); then
    start_service parlomat_tts_service "$tts_service" \
        --listen 127.0.0.1 --port "$tts_port" --mode-file "$out/tts.mode" || { stop_services; exit "$k_setup_failed"; }
fi

for name in "${tmp_dirs[@]}"; do
    mkdir "/tmp/$name" || { stop_services; exit "$k_setup_failed"; }
done

daemon_args=("$out/engine" "$resources" "$serial")
if [[ -n $run_time ]]; then
    daemon_args+=("$run_time")
fi
daemon_args+=("${extra_args[@]}")

(run_with_default_signals "${daemon_env[@]}" "$daemon" "${daemon_args[@]}" </dev/null 3>&- 2>&1) &
daemon_pid=$!
trap release_key_writer USR1
trap restart_media_player HUP

# A trapped signal interrupts the wait; the daemon is then waited for again,
# and bash still reports its status if it ended meanwhile.
while :; do
    interrupted=0
    wait "$daemon_pid"
    daemon_status=$?
    ((interrupted)) || break
done

for file in tts_file.mp3 client_id; do
    if [[ -f /tmp/$file ]]; then
        cp /tmp/"$file" "$out/tmp-out/$file"
    fi
done

stop_services
exit "$daemon_status"

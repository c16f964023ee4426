# shellcheck shell=bash
# The device sandbox, defined once: the simulated speaker (simspeaker) and
# the tests that touch the device's fixed paths (tests/tools/run-sandboxed)
# run in it. Sourced; device_sandbox_args NAME appends bubblewrap's arguments
# to the array NAME.
#
# The host's top-level directories are mounted read-only; /tmp, /run, /data,
# /dev and /proc are the sandbox's own, /dev/input an empty directory (the
# key device's), /sys read-only. A private /proc matters: the daemon finds
# the services by scanning it and signals the pids it finds there. System V
# IPC, pids, the network (loopback only) and the host name are private, and
# the sandbox ends with the process that started it. The host user's home
# stays read-only: HOME is the sandbox's /tmp, where libraries that keep
# files under it (PulseAudio's client, under the speech service's espeak-ng)
# may write. Mounts given after these go over them.
device_sandbox_args() {
    local -n device_args=$1
    local entry links=()
    for entry in /*; do
        case $entry in
            /proc | /dev | /tmp | /run | /data | /sys) continue ;;
        esac
        if [[ -L $entry ]]; then
            links+=("$entry")
        elif [[ -d $entry ]]; then
            device_args+=(--ro-bind "$entry" "$entry")
        fi
    done
    symlink_args "$1" "${links[@]}" || return
    device_args+=(
        --ro-bind /sys /sys
        --proc /proc
        --dev /dev
        --tmpfs /tmp
        --tmpfs /run
        --dir /data
        --dir /dev/input
        --unshare-ipc --unshare-pid --unshare-net --unshare-uts
        --die-with-parent
        --setenv HOME /tmp
    )
}

# Appends to the array NAME bubblewrap's arguments that make each LINK in
# the sandbox as it is on the host. One readlink for all of them: starting
# processes is most of what setting up a sandbox costs.
symlink_args() {
    local -n link_args=$1
    shift
    local links=("$@") targets i
    ((${#links[@]} > 0)) || return 0
    mapfile -d '' -t targets < <(readlink -z -- "${links[@]}")
    if ((${#targets[@]} != ${#links[@]})); then
        echo "cannot read the symbolic links ${links[*]}" >&2
        return 1
    fi
    for i in "${!links[@]}"; do
        link_args+=(--symlink "${targets[i]}" "${links[i]}")
    done
}

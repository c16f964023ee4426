# shellcheck shell=bash
# Where a file output of libout123 may go, defined once for simspeaker and
# tools/demo, which checks it before it builds anything. Sourced.
#
# The speaker's sandbox writes nowhere on the host but OUT_DIR, so a sound
# file (--play-to wav:FILE, au:, cdr:, raw:) goes there too; a relative name
# is taken in OUT_DIR.
# shellcheck disable=SC2034  # for the scripts that source this file
play_to_outside="the sound file must be in OUT_DIR (a relative name is taken there)"

# sound_file_in_run OUT_DIR DRIVER:DEVICE prints the absolute name of the
# sound file of a file output, nothing for another output; status 1,
# printing nothing, when the file lies outside OUT_DIR.
sound_file_in_run() {
    local out=$1 play_to=$2 file
    case $play_to in
        wav:* | au:* | cdr:* | raw:*)
            file=${play_to#*:}
            [[ $file == /* ]] || file=$out/$file
            file=$(realpath -m "$file")
            [[ $file == "$out"/* ]] || return 1
            printf '%s\n' "$file"
            ;;
    esac
}

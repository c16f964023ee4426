# shellcheck shell=bash
# The kernel's handler of aarch64 programs (qemu-user) for one run of a tool.
# Handlers are machine-wide: a run registers one under a name of its own,
# so that runs side by side never remove each other's, and removes only that
# one when it ends. The system's own (qemu-aarch64, from systemd-binfmt) is
# used where it is registered, and left alone.
#
# Sourced; the sourcing script defines as_root. BINFMT_DIR (where
# binfmt_misc is mounted) and QEMU_BINFMT_CONF (the handler's line) may be
# set first, for a test in a namespace of its own.
binfmt_dir=${BINFMT_DIR:-/proc/sys/fs/binfmt_misc}
qemu_binfmt_conf=${QEMU_BINFMT_CONF:-/usr/lib/binfmt.d/qemu-aarch64.conf}

# Registers the handler of $qemu_binfmt_conf under the name $1, unless the
# system's is there. True when this call registered it.
register_aarch64_handler() {
  local name=$1 line
  [[ -e $binfmt_dir/register ]] || as_root mount -t binfmt_misc binfmt_misc "$binfmt_dir"
  [[ -e $binfmt_dir/qemu-aarch64 ]] && return 1
  IFS= read -r line < "$qemu_binfmt_conf"
  # ":qemu-aarch64:M::magic:mask:interpreter:flags", the name replaced.
  printf '%s\n' ":$name:${line#:*:}" | as_root tee "$binfmt_dir/register" > /dev/null
}

# Removes the handler named $1, which this run registered.
remove_aarch64_handler() {
  if [[ -e $binfmt_dir/$1 ]]; then
    echo -1 | as_root tee "$binfmt_dir/$1" > /dev/null
  fi
}

# Sourced by the scripts whose servers run in memory cgroups of their own:
# the parent of those cgroups, made for the script and removed at its end.

# make_memcg_parent NAME: memcg_parent is a new cgroup NAME.PID (PID this
# shell's), or nothing when none can be made: v1 under the memory
# hierarchy, else v2 under the cgroup2 mount's root, the memory controller
# given to its children.
memcg_parent=
make_memcg_parent() {
  local dir= root
  if [ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
    dir=/sys/fs/cgroup/memory/$1.$$
    mkdir "$dir" 2> /dev/null || dir=
  fi
  root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
  if [ -z "$dir" ] && [ -n "$root" ] && grep -qw memory "$root/cgroup.controllers" 2> /dev/null; then
    grep -qw memory "$root/cgroup.subtree_control" ||
      echo +memory > "$root/cgroup.subtree_control" 2> /dev/null || true
    dir=$root/$1.$$
    if mkdir "$dir" 2> /dev/null; then
      echo +memory > "$dir/cgroup.subtree_control" 2> /dev/null || { rmdir "$dir"; dir=; }
    else
      dir=
    fi
  fi
  memcg_parent=$dir
}

# remove_memcg DIR [loud]: kills what is left in the cgroup and removes it,
# trying for 5 s; loud, it says so when it cannot.
remove_memcg() {
  local p
  [ -d "$1" ] || return 0
  for p in $(cat "$1/cgroup.procs" 2> /dev/null); do kill -KILL "$p" 2> /dev/null || true; done
  for _ in $(seq 50); do
    rmdir "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  [ "${2:-}" != loud ] || echo "cannot remove $1" >&2
}

# clear_memcg_parent [loud]: removes the cgroups in the parent, those inside
# them first (remove_memcg).
clear_memcg_parent() {
  [ -n "$memcg_parent" ] && [ -d "$memcg_parent" ] || return 0
  local dir
  for dir in $(find "$memcg_parent" -mindepth 1 -depth -type d); do
    remove_memcg "$dir" "$@"
  done
}

# remove_memcg_parent [loud]: removes the parent and the cgroups in it
# (clear_memcg_parent); it says so when it cannot remove the parent.
remove_memcg_parent() {
  [ -n "$memcg_parent" ] && [ -d "$memcg_parent" ] || return 0
  clear_memcg_parent "$@"
  rmdir "$memcg_parent" 2> /dev/null || echo "cannot remove $memcg_parent" >&2
  memcg_parent=
}

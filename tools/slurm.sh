#!/usr/bin/env bash
# A Slurm cluster of three nodes on this machine, for trying and testing the
# R package's batch back end (future.batchtools):
#   bash tools/slurm.sh start    installs what is missing, starts the daemons
#   bash tools/slurm.sh status   says whether they run, and the nodes' states
#   bash tools/slurm.sh stop     stops the daemons it started, by pid
#   bash tools/slurm.sh env      prints the line to source for the clients
# Everything lives in one run folder ($CORVANE_SLURM_DIR, default out/slurm):
# slurm.conf, the pid files, logs and state, but munge's socket and key,
# which go to a folder under /tmp (see below); nothing under /etc is
# written. The daemons run in the background without
# systemd: munged as the munge user, slurmctld, and one slurmd per node (n1,
# n2, n3, all on 127.0.0.1, each with its own port and CPUS_PER_NODE CPUs).
# The clients (sbatch, squeue, scancel, hence batchtools) find the cluster
# through SLURM_CONF=<run folder>/slurm.conf. The ports are
# $CORVANE_SLURM_PORT (slurmctld, default 16817) and the three after it.
# Needs root (or sudo) to install the packages and to run the daemons.
# Exits 0 when the command did what it says; start exits 2, with the reason,
# when daemons cannot run on this machine at all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run=${CORVANE_SLURM_DIR:-$root/out/slurm}
port=${CORVANE_SLURM_PORT:-16817}
cpus=${CORVANE_SLURM_CPUS:-2}
mem=${CORVANE_SLURM_MEMORY:-2000}
# munged runs as the munge user, which must reach its socket through every
# folder above it (a checkout under /root would not do): its files go to a
# new folder under /tmp, named in the run folder's munge.dir.
munge=$(cat "$run/munge.dir" 2>/dev/null || echo "")
nodes=(n1 n2 n3)
packages=(slurmctld slurmd slurm-client munge r-cran-batchtools r-cran-future.batchtools)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export SLURM_CONF=$run/slurm.conf

say() { echo "slurm.sh: $*"; }
die() { echo "slurm.sh: $*" >&2; exit 1; }
impossible() { echo "slurm.sh: cannot run a cluster here: $*" >&2; exit 2; }

install_missing() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  command -v apt-get >/dev/null || impossible "no apt-get to install ${missing[*]}"
  if [ -n "$sudo" ] && ! sudo -n true 2>/dev/null; then
    impossible "installing ${missing[*]} needs root"
  fi
  mkdir -p "$run"
  say "installing ${missing[*]} (log: $run/apt.log)"
  # The packages' maintainer scripts try to start the daemons through the
  # init system; without one they fail to, harmlessly.
  if ! { $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
           --no-install-recommends "${missing[@]}" ||
         { $sudo apt-get update -q && $sudo env DEBIAN_FRONTEND=noninteractive \
             apt-get install -y -q --no-install-recommends "${missing[@]}"; }; } \
       > "$run/apt.log" 2>&1; then
    tail -n 15 "$run/apt.log" >&2
    die "installing ${missing[*]} failed"
  fi
}

write_conf() {
  local i=0 n list
  list=$(IFS=,; echo "${nodes[*]}")
  {
    cat <<EOF
# Written by tools/slurm.sh: a cluster of three nodes on this machine.
ClusterName=corvane
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$munge/socket
CredType=cred/munge
StateSaveLocation=$run/state
SlurmdSpoolDir=$run/spool/%n
SlurmctldPidFile=$run/pid/slurmctld.pid
SlurmdPidFile=$run/pid/slurmd-%n.pid
SlurmctldLogFile=$run/log/slurmctld.log
SlurmdLogFile=$run/log/slurmd-%n.log
# No systemd, no cgroups: processes are tracked through their parents,
# tasks are not bound to cores.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=$((mem / cpus))
SchedulerType=sched/backfill
MailProg=/bin/true
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
ReturnToService=2
SlurmdTimeout=60
InactiveLimit=0
MinJobAge=30
KillWait=5
EOF
    for n in "${nodes[@]}"; do
      i=$((i + 1))
      echo "NodeName=$n NodeHostname=localhost NodeAddr=127.0.0.1 Port=$((port + i)) CPUs=$cpus RealMemory=$mem State=UNKNOWN"
    done
    echo "PartitionName=local Nodes=$list Default=YES MaxTime=INFINITE State=UP"
  } > "$run/slurm.conf"
}

# The pid in a pid file, when that process runs.
alive() {
  local f=$1 pid
  [ -s "$f" ] || return 1
  pid=$(cat "$f")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# Waits up to $2 seconds for the command $1 to succeed.
await() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    if eval "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

idle_nodes() {
  sinfo -h -N -o '%N %t' 2>/dev/null | awk '$2 == "idle"' | wc -l
}

start() {
  [ -d /proc/self ] || impossible "no /proc"
  install_missing
  if alive "$run/pid/slurmctld.pid"; then
    say "already running (run folder $run)"
    status
    return
  fi
  [ -n "$sudo" ] && impossible "the daemons need root (run as root)"
  for c in munged slurmctld slurmd sinfo; do
    command -v "$c" >/dev/null || [ -x "/usr/sbin/$c" ] || die "$c not found after installing"
  done
  local n pid
  rm -rf "$run/state" "$run/spool" "$run/log" "$run/pid"
  mkdir -p "$run/state" "$run/log" "$run/pid"
  munge=$(mktemp -d /tmp/corvane-munge.XXXXXX)
  echo "$munge" > "$run/munge.dir"
  for n in "${nodes[@]}"; do mkdir -p "$run/spool/$n"; done
  chmod 755 "$run"
  for p in $port $((port + 1)) $((port + 2)) $((port + 3)); do
    if command -v ss >/dev/null && ss -ltn "sport = :$p" | grep -q LISTEN; then
      die "port $p is taken (set CORVANE_SLURM_PORT)"
    fi
  done
  write_conf

  # munged, as the munge user, with its socket, key, seed and log here. The
  # key of the munge package is used when there is one; else a new one.
  id munge >/dev/null 2>&1 || die "no munge user (the munge package makes it)"
  if [ -r /etc/munge/munge.key ]; then
    cp /etc/munge/munge.key "$munge/key"
  else
    dd if=/dev/urandom of="$munge/key" bs=1024 count=1 2>/dev/null
  fi
  setpriv --reuid=munge --regid=munge --init-groups true 2>/dev/null ||
    impossible "a process cannot be run as the munge user here (setpriv failed)"
  chown -R munge:munge "$munge"
  chmod 711 "$munge"
  chmod 600 "$munge/key"
  setpriv --reuid=munge --regid=munge --init-groups /usr/sbin/munged -F --force \
    --socket="$munge/socket" --key-file="$munge/key" \
    --pid-file="$munge/pid" --seed-file="$munge/seed" \
    --log-file="$munge/log" > "$run/log/munged.out" 2>&1 &
  echo $! > "$run/pid/munged.pid"
  if ! await "[ -S '$munge/socket' ]" 10; then
    cat "$run/log/munged.out" "$munge/log" >&2 2>/dev/null || true
    stop_daemons
    die "munged did not start (its output is above)"
  fi

  /usr/sbin/slurmctld -D -f "$SLURM_CONF" > "$run/log/slurmctld.out" 2>&1 &
  echo $! > "$run/pid/slurmctld.pid"
  for n in "${nodes[@]}"; do
    /usr/sbin/slurmd -D -N "$n" -f "$SLURM_CONF" > "$run/log/slurmd-$n.out" 2>&1 &
    echo $! > "$run/pid/slurmd-$n.pid.bg"
  done
  if ! await "[ \$(idle_nodes) -eq ${#nodes[@]} ]" 60; then
    sinfo -N 2>&1 >&2 || true
    tail -n 20 "$run"/log/*.log "$run"/log/*.out >&2 2>/dev/null || true
    stop_daemons
    die "the nodes did not become idle within 60 s (the logs are above)"
  fi
  say "running: ${#nodes[@]} nodes of $cpus CPUs and $mem MB, run folder $run"
  say "for the clients: export SLURM_CONF=$SLURM_CONF"
}

status() {
  local f name up=0
  for f in "$run"/pid/munged.pid "$run"/pid/slurmctld.pid "$run"/pid/slurmd-*.pid.bg; do
    [ -e "$f" ] || continue
    name=$(basename "$f" | sed 's/\.pid.*//')
    if alive "$f"; then
      echo "$name: running (pid $(cat "$f"))"
      up=$((up + 1))
    else
      echo "$name: not running"
    fi
  done
  if [ "$up" -eq 0 ]; then
    echo "no daemon running (run folder $run)"
    return 1
  fi
  sinfo -N -o '%N %t %c %m' 2>&1 || true
}

# Stops the daemons this script started, by the pids it wrote: slurmd
# first, then slurmctld, then munged; SIGTERM, then SIGKILL after 10 s.
stop_daemons() {
  local f pid i
  for f in "$run"/pid/slurmd-*.pid.bg "$run"/pid/slurmctld.pid "$run"/pid/munged.pid; do
    [ -e "$f" ] || continue
    if alive "$f"; then
      pid=$(cat "$f")
      kill -TERM "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
      done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$f"
  done
  if [ -n "$munge" ] && [ -d "$munge" ]; then rm -rf "$munge"; fi
  rm -f "$run/munge.dir"
}

stop() {
  if [ ! -d "$run/pid" ]; then
    say "nothing to stop (run folder $run)"
    return
  fi
  # Jobs still running are cancelled first so that their processes go too.
  if alive "$run/pid/slurmctld.pid"; then
    scancel --full --quiet --partition=local 2>/dev/null || true
  fi
  stop_daemons
  say "stopped"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  env) echo "export SLURM_CONF=$SLURM_CONF" ;;
  *) echo "usage: bash tools/slurm.sh start|stop|status|env" >&2; exit 64 ;;
esac

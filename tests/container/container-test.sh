#!/bin/sh
# container-test.sh CACHE DEB SOURCE: this init as process 1 of a real container engine.
#
# Installs docker.io with apt-get when it is missing, starts containerd and dockerd when they do not
# run (without iptables rules, forwarding or a bridge: the containers have no network) and stops
# what it started, by pid. The image is examples/Containerfile built on a Debian 12 root made with
# mmdebstrap (an explicit package list with no init in it; cached in CACHE as a tar named by a hash
# of the list) plus the package DEB. Then, each bounded: the engine's log, the entries, level
# changes from docker exec, respawn, orphans, the stop and its records, reboot inside, the
# housekeeping request; and tini's stop in the same run for comparison. podman is tried as well
# when it is installed. Exit 77 (skipped) with the reason when the engine cannot run here.
set -u
cache=$1 deb=$2 src=$3

skip() {
    echo "SKIP: $*"
    exit 77
}
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (it starts the engine's daemons)"
[ -s "$deb" ] || skip "no package at $deb"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"

if [ ! -x /usr/sbin/dockerd ] || [ ! -x /usr/bin/docker ]; then
    echo "installing docker.io"
    DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y --no-install-recommends docker.io >/dev/null 2>&1 ||
        skip "docker.io cannot be installed with apt-get"
fi

work=$(mktemp -d /tmp/container-test.XXXXXX)
sock=/run/docker.sock
containerd_pid=""
dockerd_pid=""
containers=""
# The engine's own client, never another docker on the PATH; every call bounded.
dk() { timeout 120 /usr/bin/docker -H "unix://$sock" "$@"; }

stop_pid() {
    kill "$1" 2>/dev/null || return 0
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 150 ]; do
        sleep 0.2
        i=$((i + 1))
    done
    kill -9 "$1" 2>/dev/null || true
}

image=tarnwick-test-init
cleanup() {
    for c in $containers; do dk rm -f "$c" >/dev/null 2>&1; done
    # The image is built again each run; the imported base stays as the cache of the next.
    dk rmi -f "$image" >/dev/null 2>&1
    [ -n "$dockerd_pid" ] && stop_pid "$dockerd_pid"
    [ -n "$containerd_pid" ] && stop_pid "$containerd_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
    limit=$1
    shift
    i=0
    while ! "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        [ $i -ge "$limit" ] && return 1
        sleep 0.1
    done
    return 0
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The daemons.
if ! dk version >/dev/null 2>&1; then
    if [ ! -S /run/containerd/containerd.sock ] || ! timeout 5 ctr version >/dev/null 2>&1; then
        setsid containerd >"$work/containerd.log" 2>&1 &
        containerd_pid=$!
        wait_for 200 test -S /run/containerd/containerd.sock ||
            skip "containerd does not start: $(tail -3 "$work/containerd.log")"
    fi
    setsid dockerd --containerd=/run/containerd/containerd.sock -H "unix://$sock" --iptables=false \
        --ip-forward=false --bridge=none >"$work/dockerd.log" 2>&1 &
    dockerd_pid=$!
    wait_for 300 dk version || skip "dockerd does not start: $(tail -3 "$work/dockerd.log")"
fi

# The base: no init package; procps for ps and pgrep, util-linux for the records, libstdc++6 for
# the package's boot analyzer (a slim Debian image has it through apt).
packages="libstdc++6,base-files,base-passwd,bash,bsdutils,coreutils,dash,debianutils,diffutils,dpkg,findutils,grep,gzip,hostname,init-system-helpers,libc-bin,login,ncurses-base,ncurses-bin,perl-base,sed,tar,util-linux,mawk,procps,mount"
key=$(printf '%s\n' "$packages" | sha256sum | cut -c1-16)
base="$cache/container-base-$key.tar"
mkdir -p "$cache"
if [ ! -s "$base" ]; then
    rm -f "$cache"/container-base-*.tar
    echo "building the base root ($base)"
    timeout 900 mmdebstrap --quiet --variant=custom --include="$packages" --mode=root bookworm "$base.new.tar" - \
        </etc/apt/sources.list.d/debian.sources || skip "mmdebstrap cannot build the base root"
    mv "$base.new.tar" "$base"
fi
base_image="tarnwick-test-base:$key"
dk image inspect "$base_image" >/dev/null 2>&1 || dk import "$base" "$base_image" >/dev/null ||
    skip "docker import fails"

# The shipped recipe, from a context laid out as the source tree: the package and the table.
mkdir -p "$work/context/examples"
cp "$deb" "$work/context/init.deb"
cp "$src/examples/container.inittab" "$work/context/examples/"
dk build --network none -q -f "$src/examples/Containerfile" --build-arg BASE="$base_image" \
    --build-arg INIT=init.deb -t "$image" "$work/context" >"$work/build.log" 2>&1 || {
    cat "$work/build.log"
    fail "the image does not build"
    exit 1
}

run_container() {
    name=$1
    shift
    containers="$containers $name"
    dk rm -f "$name" >/dev/null 2>&1
    dk run -d --network none --name "$name" "$@" >/dev/null
}
logs_have() { dk logs "$1" 2>&1 | grep -qF -- "$2"; }
logs_count() { dk logs "$1" 2>&1 | grep -cF -- "$2"; }
running() { [ "$(dk inspect -f '{{.State.Running}}' "$1" 2>/dev/null)" = true ]; }
exit_code() { dk inspect -f '{{.State.ExitCode}}' "$1"; }
run_level() { dk exec "$1" who -r | grep -q "run-level $2"; }
respawned() { p=$(dk exec "$1" pgrep -f '^/bin/sleep infinity') && [ -n "$p" ] && [ "$p" != "$2" ]; }
no_zombies() { [ "$(dk exec "$1" ps -e -o stat= | grep -c Z)" -eq 0 ]; }

c=tarnwick-test-c1
run_container $c --cap-add SYS_BOOT "$image" || fail "the container does not start"
if wait_for 100 logs_have $c "INIT: version 2.86 booting" && wait_for 100 logs_have $c "INIT: Entering runlevel: 3"; then
    pass "docker logs shows the banner and the level"
else
    fail "docker logs: $(dk logs $c 2>&1 | tail -5)"
fi
wait_for 100 logs_have $c "container: level 3 reached" && pass "entries run" || fail "the once entry did not run"
wait_for 100 dk exec $c pgrep -f '^/bin/sleep infinity' && pass "the service runs" || fail "no service"

dk exec $c /sbin/init 1 >/dev/null && wait_for 100 run_level $c 1 && wait_for 100 logs_have $c "services stopped" &&
    pass "docker exec init 1, who -r" || fail "init 1: $(dk exec $c who -r)"
dk exec $c /sbin/init 3 >/dev/null && wait_for 100 run_level $c 3 && pass "docker exec init 3" ||
    fail "init 3: $(dk exec $c who -r)"

old=$(dk exec $c pgrep -f '^/bin/sleep infinity')
dk exec $c kill "$old"
wait_for 100 respawned $c "$old" && pass "a killed respawn entry comes back" || fail "no respawn after a kill"

dk exec $c sh -c 'for i in $(seq 200); do (sleep 0.1 &); done'
sleep 0.3
wait_for 100 no_zombies $c && pass "200 orphans leave no zombie" ||
    fail "zombies: $(dk exec $c ps -e -o pid=,stat=,comm= | grep Z | head -3)"

dk exec $c /sbin/init A >/dev/null
if wait_for 100 logs_have $c "housekeeping done"; then
    sleep 1
    n=$(logs_count $c "housekeeping done")
    [ "$n" -eq 1 ] && pass "init A runs the housekeeping once" || fail "init A ran the housekeeping $n times"
else
    fail "init A ran no housekeeping"
fi

# A daemon that a service could have left behind: it must get TERM before the end.
dk exec $c sh -c "setsid sh -c 'trap \"echo got-term >/tmp/daemon; exit 0\" TERM; while :; do sleep 0.1; done' \
    </dev/null >/dev/null 2>&1 &"
sleep 0.2
start=$(now_ms)
dk stop $c >/dev/null
docker_stop=$(($(now_ms) - start))
code=$(exit_code $c)
# The engine kills after its 10 s grace: a stop well inside it ended by itself. The time is printed,
# not judged (speed belongs to the benchmark).
[ "$docker_stop" -lt 8000 ] && pass "docker stop ended inside the grace ($docker_stop ms)" ||
    fail "docker stop took $docker_stop ms: killed after the grace?"
[ "$code" = 130 ] && pass "exit status 130 after power-off" || fail "exit status $code after the stop"
[ "$(dk cp $c:/tmp/daemon - 2>/dev/null | tar -xOf - 2>/dev/null)" = got-term ] &&
    pass "the daemon got TERM" || fail "the daemon got no TERM"
dk cp $c:/var/log/wtmp - 2>/dev/null | tar -xOf - >"$work/wtmp" 2>/dev/null
utmpdump "$work/wtmp" >"$work/wtmp.txt" 2>/dev/null
grep -q '^\[1\] .*\[shutdown' "$work/wtmp.txt" && pass "the shutdown record" ||
    fail "no shutdown record: $(tail -3 "$work/wtmp.txt")"
missing=""
# Every process but the one whose power-off ended the namespace (l0).
for pid in $(grep -v '^\[5\] \[[0-9]*\] \[l0 ' "$work/wtmp.txt" | sed -n 's/^\[5\] \[0*\([0-9]*\)\].*/\1/p'); do
    grep -q "^\[8\] \[0*$pid\]" "$work/wtmp.txt" || missing="$missing $(grep "^\[5\] \[0*$pid\]" "$work/wtmp.txt")"
done
[ -z "$missing" ] && pass "a DEAD_PROCESS for each entry" || fail "no end record for$missing"

c2=tarnwick-test-c2
run_container $c2 --cap-add SYS_BOOT "$image"
wait_for 100 logs_have $c2 "container: level 3 reached"
dk exec $c2 /sbin/reboot >/dev/null 2>&1
if wait_for 100 sh -c "! [ \"\$(timeout 10 /usr/bin/docker -H unix://$sock inspect -f '{{.State.Running}}' $c2)\" = true ]"; then
    code=$(exit_code $c2)
    [ "$code" = 129 ] && pass "reboot inside ends the container (129)" || fail "reboot inside: exit status $code"
else
    fail "reboot inside left the container running"
fi

# Without the capability: the log says why, and the engine's KILL ends the container.
c4=tarnwick-test-nocap
run_container $c4 "$image"
wait_for 100 logs_have $c4 "container: level 3 reached"
dk stop -t 1 $c4 >/dev/null
code=$(exit_code $c4)
logs_have $c4 "CAP_SYS_BOOT is missing" && [ "$code" = 137 ] && pass "without CAP_SYS_BOOT the log says so (137)" ||
    fail "without CAP_SYS_BOOT: exit status $code, log: $(dk logs $c4 2>&1 | tail -2)"

# tini in the same run: the same image, tini as process 1 of one service that ends on TERM.
tini_stop=""
if [ -x /usr/bin/tini ]; then
    c3=tarnwick-test-tini
    run_container $c3 --stop-signal SIGTERM -v /usr/bin/tini:/tini:ro --entrypoint /tini "$image" -- sleep infinity
    wait_for 100 running $c3
    sleep 0.3
    start=$(now_ms)
    dk stop $c3 >/dev/null
    tini_stop=$(($(now_ms) - start))
fi
echo "stop times: docker ${docker_stop} ms; tini ${tini_stop:-(not installed)} ms"

# podman, where it runs: its default runtime crun cannot set its limits on these machines.
if command -v podman >/dev/null; then
    pm() { timeout 120 podman "$@"; }
    if dk save "$image" | pm load >/dev/null 2>&1; then
        p=tarnwick-test-podman
        pm rm -f $p >/dev/null 2>&1
        pm run -d --runtime runc --ulimit nofile=20000:20000 --ulimit nproc=32768:32768 --network none \
            --cap-add SYS_BOOT --stop-signal SIGINT --name $p "docker.io/library/$image" >/dev/null 2>&1 ||
            pm run -d --runtime runc --ulimit nofile=20000:20000 --ulimit nproc=32768:32768 --network none \
                --cap-add SYS_BOOT --stop-signal SIGINT --name $p "localhost/$image" >/dev/null 2>&1
        if wait_for 100 sh -c "podman logs $p 2>&1 | grep -q 'level 3 reached'"; then
            start=$(now_ms)
            pm stop $p >/dev/null
            podman_stop=$(($(now_ms) - start))
            code=$(pm inspect -f '{{.State.ExitCode}}' $p)
            [ "$podman_stop" -lt 8000 ] && [ "$code" = 130 ] && pass "podman stop ended inside the grace ($podman_stop ms, $code)" ||
                fail "podman stop took $podman_stop ms, exit status $code"
        else
            fail "podman: $(pm logs $p 2>&1 | tail -3)"
        fi
        pm rm -f $p >/dev/null 2>&1
        pm rmi -f "$image" >/dev/null 2>&1
    else
        echo "podman: the image does not load; not tried"
    fi
else
    echo "podman: not installed; not tried"
fi

[ $failures -eq 0 ] || {
    echo "$failures checks failed"
    exit 1
}
echo "all checks passed"

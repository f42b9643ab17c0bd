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
#
# Each check reads "CONDITION && pass ... || fail ...": pass only prints, so fail runs exactly when
# the condition does not hold.
# shellcheck disable=SC2015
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

# The shipped recipe, from a context laid out as the source tree (its .dockerignore, the package
# where the recipe looks for it by default, the table) and one large file it must not send.
mkdir -p "$work/context/examples" "$work/context/build"
cp "$deb" "$work/context/build/tarnwick-init_2.86_amd64.deb"
cp "$src/examples/container.inittab" "$work/context/examples/"
cp "$src/.dockerignore" "$work/context/"
head -c 20000000 /dev/zero >"$work/context/build/large-file"
dk build --network none -f "$src/examples/Containerfile" --build-arg BASE="$base_image" \
    -t "$image" "$work/context" >"$work/build.log" 2>&1 || {
    cat "$work/build.log"
    fail "the image does not build"
    exit 1
}
sent=$(sed -n 's/^Sending build context to Docker daemon *//p' "$work/build.log" | tail -1)
echo "build context sent: ${sent:-(not said)}"
case $sent in *MB | *GB) fail "the build context is $sent: .dockerignore lets the build tree through" ;; esac
if dk history --no-trunc --format '{{.CreatedBy}}' "$image" | grep -q 'tarnwick'; then
    fail "a layer of the image holds the package: $(dk history --format '{{.Size}} {{.CreatedBy}}' "$image" | grep tarnwick)"
else
    pass "no layer of the image holds the package"
fi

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

# Tables and programs bound into a container in place of the image's own.
extra_table() {
    printf '%s\n' "$2" >"$work/$1.inittab"
    echo "$work/$1.inittab:/etc/inittab:ro"
}
stop_ms() {
    start=$(now_ms)
    dk stop "$1" >/dev/null
    echo $(($(now_ms) - start))
}

c=tarnwick-test-c1
# The recipe as most users run it: no capability, the engine's default stop signal.
run_container $c "$image" || fail "the container does not start"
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

# (expanded by the container's shell)
# shellcheck disable=SC2016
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
dk exec $c sh -c "setsid sh -c 'trap \"echo got-term >/tmp/daemon; exit 0\" TERM; touch /tmp/daemon-up; \
    while :; do sleep 0.1; done' </dev/null >/dev/null 2>&1 &"
wait_for 50 dk exec $c test -e /tmp/daemon-up
docker_stop=$(stop_ms $c)
code=$(exit_code $c)
# The engine kills after its 10 s grace: a stop well inside it ended by itself. The time is printed,
# not judged (speed belongs to the benchmark).
[ "$docker_stop" -lt 8000 ] && pass "docker stop (TERM, no CAP_SYS_BOOT) ended inside the grace ($docker_stop ms)" ||
    fail "docker stop took $docker_stop ms: killed after the grace?"
[ "$code" = 0 ] && pass "exit status 0 after the stop" || fail "exit status $code after the stop"
[ "$(dk cp $c:/tmp/daemon - 2>/dev/null | tar -xOf - 2>/dev/null)" = got-term ] &&
    pass "the daemon got TERM" || fail "the daemon got no TERM"
logs_have $c "No such process" && fail "the stop printed: $(dk logs $c 2>&1 | grep 'No such process')"
dk cp $c:/var/log/wtmp - 2>/dev/null | tar -xOf - >"$work/wtmp" 2>/dev/null
utmpdump "$work/wtmp" >"$work/wtmp.txt" 2>/dev/null
grep -q '^\[1\] .*\[shutdown' "$work/wtmp.txt" && pass "the shutdown record" ||
    fail "no shutdown record: $(tail -3 "$work/wtmp.txt")"
missing=""
# One pid per line: the words are the lines.
# shellcheck disable=SC2013
for pid in $(sed -n 's/^\[5\] \[0*\([0-9]*\)\].*/\1/p' "$work/wtmp.txt"); do
    grep -q "^\[8\] \[0*$pid\]" "$work/wtmp.txt" || missing="$missing $(grep "^\[5\] \[0*$pid\]" "$work/wtmp.txt")"
done
[ -z "$missing" ] && pass "a DEAD_PROCESS for each entry" || fail "no end record for$missing"

# reboot inside: a reboot's status, with or without the capability.
for cap in "" "--cap-add SYS_BOOT"; do
    c2=tarnwick-test-reboot
    # $cap is empty or an option and its value.
    # shellcheck disable=SC2086
    run_container $c2 $cap "$image"
    wait_for 100 logs_have $c2 "container: level 3 reached"
    dk exec $c2 /sbin/reboot >/dev/null 2>&1
    if wait_for 100 sh -c "! [ \"\$(timeout 10 /usr/bin/docker -H unix://$sock inspect -f '{{.State.Running}}' $c2)\" = true ]"; then
        code=$(exit_code $c2)
        [ "$code" = 129 ] && pass "reboot inside ends the container (129) ${cap:-without the capability}" ||
            fail "reboot inside (${cap:-no capability}): exit status $code"
    else
        fail "reboot inside left the container running"
    fi
done

# The other stop signals and capability sets: each a clean end of its own, inside the grace.
for how in "stop --cap-add=SYS_BOOT 0" "stop --cap-drop=ALL 0" "kill:SIGRTMIN+3 - 0" "kill:SIGRTMIN+4 - 0" \
    "kill:SIGRTMIN+5 - 129" "kill:SIGINT - 0"; do
    # The words of the case: command, options, status.
    # shellcheck disable=SC2086
    set -- $how
    c4=tarnwick-test-stop
    opts=$2
    [ "$opts" = - ] && opts=""
    # $opts is empty or one option.
    # shellcheck disable=SC2086
    run_container $c4 $opts "$image"
    wait_for 100 logs_have $c4 "container: level 3 reached"
    start=$(now_ms)
    case $1 in
    stop) dk stop $c4 >/dev/null ;;
    kill:*)
        dk kill -s "${1#kill:}" $c4 >/dev/null
        wait_for 100 sh -c "! [ \"\$(timeout 10 /usr/bin/docker -H unix://$sock inspect -f '{{.State.Running}}' $c4)\" = true ]"
        ;;
    esac
    ms=$(($(now_ms) - start))
    code=$(exit_code $c4)
    [ "$code" = "$3" ] && [ "$ms" -lt 8000 ] && pass "$1 $opts: exit status $code in $ms ms" ||
        fail "$1 $opts: exit status $code (wanted $3) in $ms ms"
done

# A program that cannot run says so in the log, without a terminal.
c5=tarnwick-test-nx
run_container $c5 -v "$(extra_table nx 'id:3:initdefault:
w3:3:wait:/bin/false
nx:3:respawn:/usr/bin/does-not-exist')" "$image"
wait_for 100 logs_have $c5 'cannot execute "/usr/bin/does-not-exist"' && pass "cannot execute reaches docker logs" ||
    fail "no cannot-execute message: $(dk logs $c5 2>&1 | tail -3)"
logs_have $c5 "wait entry w3 failed: exit status 1" && pass "a failed wait entry is named in the log" ||
    fail "no word of the failed wait entry: $(dk logs $c5 2>&1 | tail -3)"
dk rm -f $c5 >/dev/null 2>&1

# The engine's PATH reaches the entries.
c6=tarnwick-test-path
# (the entry's shell expands $PATH)
# shellcheck disable=SC2016
run_container $c6 -e PATH=/opt/venv/bin:/usr/bin:/bin -v "$(extra_table path 'id:3:initdefault:
pa:3:once:/bin/sh -c "echo entry-path=$PATH"')" "$image"
wait_for 100 logs_have $c6 "entry-path=/opt/venv/bin:/usr/bin:/bin" && pass "the engine's PATH reaches the entries" ||
    fail "PATH: $(dk logs $c6 2>&1 | grep entry-path)"
dk rm -f $c6 >/dev/null 2>&1

# A terminal: the console's shell entry has job control; Ctrl-C reaches its command, never process 1.
printf '#!/bin/bash\nPS1="tty-ready# " exec /bin/bash --norc --noprofile -i\n' >"$work/tty-shell"
chmod 755 "$work/tty-shell"
tty_table=$(extra_table tty 'id:3:initdefault:
co:3:respawn:/sbin/agetty --noclear --skip-login --noissue --nonewline --login-program /tty-shell console')
c7=tarnwick-test-tty
containers="$containers $c7"
dk rm -f $c7 >/dev/null 2>&1
timeout 120 python3 "$src/tests/container/tty-session.py" /usr/bin/docker -H "unix://$sock" run -it --network none \
    --name $c7 -v "$tty_table" -v "$work/tty-shell:/tty-shell:ro" "$image" >"$work/tty.out" 2>"$work/tty.log"
tty_rc=$?
cat "$work/tty.out"
ctrl_c=$(sed -n 's/^ctrl-c \([0-9]*\) ms/\1/p' "$work/tty.out")
if [ $tty_rc -eq 0 ] && running $c7 && ! logs_have $c7 "Switching to runlevel: 0"; then
    pass "under -it Ctrl-C and Ctrl-Z reach the shell's jobs, not process 1 (Ctrl-C ${ctrl_c} ms)"
else
    fail "under -it: $(cat "$work/tty.out"; tail -c 600 "$work/tty.log")"
fi
dk rm -f $c7 >/dev/null 2>&1

# Failing fast: an empty table without a terminal, and the engine's own init in front.
ended() { ! running "$1"; }
c9=tarnwick-test-empty
run_container $c9 -v /dev/null:/etc/inittab:ro "$image"
if wait_for 100 ended $c9; then
    code=$(exit_code $c9)
    [ "$code" = 1 ] && logs_have $c9 "has no entries and the console is no terminal" &&
        pass "an empty table ends the container (1) and says why" || fail "empty table: exit status $code, $(dk logs $c9 2>&1 | tail -2)"
else
    fail "an empty table left the container running"
fi
dk rm -f $c9 >/dev/null 2>&1
run_container $c9 --init "$image"
if wait_for 100 ended $c9; then
    logs_have $c9 "this program is not process 1" && pass "under docker run --init it says it is not process 1" ||
        fail "docker run --init: $(dk logs $c9 2>&1 | tail -2)"
else
    fail "docker run --init left the container running"
fi
dk rm -f $c9 >/dev/null 2>&1

# A read-only root: said once, and a tmpfs for the records cures it.
run_container $c9 --read-only "$image"
wait_for 100 logs_have $c9 "container: level 3 reached"
[ "$(logs_count $c9 "cannot write /var/run/utmp")" = 1 ] && pass "a read-only root is said once" ||
    fail "read-only root: $(dk logs $c9 2>&1 | head -3)"
dk rm -f $c9 >/dev/null 2>&1
run_container $c9 --read-only --tmpfs /var/run --tmpfs /var/log "$image"
wait_for 100 logs_have $c9 "container: level 3 reached"
if ! logs_have $c9 "cannot write" && wait_for 50 run_level $c9 3; then
    pass "with a tmpfs on /var/run and /var/log who -r works on a read-only root"
else
    fail "read-only root with tmpfs: $(dk logs $c9 2>&1 | head -3)"
fi
dk stop $c9 >/dev/null
[ "$(exit_code $c9)" = 0 ] && pass "the read-only container stops with 0" || fail "read-only stop: $(exit_code $c9)"
dk rm -f $c9 >/dev/null 2>&1

# Restarts: a crash burst is suspended, the analyzer shows it as a health check, init q lifts it.
c10=tarnwick-test-burst
run_container $c10 -v "$(extra_table burst 'id:3:initdefault:
cr:3:respawn:/bin/sh -c "echo crash-start; exit 1"')" "$image"
healthy() { ! dk exec "$1" sh -c 'tarnwick-analyze blame --json' | grep -q '"throttled":true'; }
start=$(now_ms)
if wait_for 100 logs_have $c10 "respawning too fast"; then
    echo "crash burst: suspended after $(logs_count $c10 crash-start) starts in $(($(now_ms) - start)) ms"
    if ! healthy $c10; then
        pass "tarnwick-analyze blame --json shows the suspended entry"
    else
        fail "the analyzer does not show the suspension: $(dk exec $c10 tarnwick-analyze blame --json)"
    fi
    before=$(logs_count $c10 crash-start)
    dk exec $c10 /sbin/init q >/dev/null
    wait_for 100 sh -c "[ \$(timeout 10 /usr/bin/docker -H unix://$sock logs $c10 2>&1 | grep -c crash-start) -gt $before ]" &&
        pass "init q lifts the suspension" || fail "init q: no start after the suspension"
else
    fail "a crash burst was not suspended: $(dk logs $c10 2>&1 | tail -3)"
fi
dk rm -f $c10 >/dev/null 2>&1

# tini in the same run: the same image, tini as process 1 of one service that ends on TERM.
tini_stop="" tini_ctrl_c=""
if [ -x /usr/bin/tini ]; then
    c3=tarnwick-test-tini
    run_container $c3 -v /usr/bin/tini:/tini:ro --entrypoint /tini "$image" -- sleep infinity
    wait_for 100 running $c3
    sleep 0.3
    tini_stop=$(stop_ms $c3)
    echo "tini: docker stop exit status $(exit_code $c3)"
    c8=tarnwick-test-tini-tty
    containers="$containers $c8"
    dk rm -f $c8 >/dev/null 2>&1
    timeout 120 python3 "$src/tests/container/tty-session.py" /usr/bin/docker -H "unix://$sock" run -it --network none \
        --name $c8 -v /usr/bin/tini:/tini:ro -v "$work/tty-shell:/tty-shell:ro" --entrypoint /tini "$image" -- /tty-shell \
        >"$work/tini-tty.out" 2>/dev/null
    tini_ctrl_c=$(sed -n 's/^ctrl-c \([0-9]*\) ms/\1/p' "$work/tini-tty.out")
    dk rm -f $c8 >/dev/null 2>&1
fi
echo "docker stop (TERM, no CAP_SYS_BOOT): this init ${docker_stop} ms (exit 0); tini ${tini_stop:-(not installed)} ms"
echo "Ctrl-C at a shell under -it, keystroke to prompt: this init ${ctrl_c:-?} ms; tini ${tini_ctrl_c:-(not measured)} ms"

# podman, where it runs: its default runtime crun cannot set its limits on these machines.
if command -v podman >/dev/null; then
    pm() { timeout 120 podman "$@"; }
    pm_run() {
        pm run -d --runtime runc --ulimit nofile=20000:20000 --ulimit nproc=32768:32768 --network none "$@" >/dev/null 2>&1
    }
    if dk save "$image" | pm load >/dev/null 2>&1; then
        pimage="docker.io/library/$image"
        pm image exists "$pimage" || pimage="localhost/$image"
        p=tarnwick-test-podman
        pm rm -f $p >/dev/null 2>&1
        # podman's own stop signal for a container whose command is /sbin/init: SIGRTMIN+3.
        pm_run --name $p "$pimage"
        echo "podman stop signal: $(pm inspect -f '{{.Config.StopSignal}}' $p 2>/dev/null)"
        if wait_for 100 sh -c "podman logs $p 2>&1 | grep -q 'level 3 reached'"; then
            start=$(now_ms)
            pm stop $p >/dev/null
            podman_stop=$(($(now_ms) - start))
            code=$(pm inspect -f '{{.State.ExitCode}}' $p)
            [ "$podman_stop" -lt 8000 ] && [ "$code" = 0 ] && pass "podman stop ended inside the grace ($podman_stop ms, $code)" ||
                fail "podman stop took $podman_stop ms, exit status $code"
        else
            fail "podman: $(pm logs $p 2>&1 | tail -3)"
        fi
        pm rm -f $p >/dev/null 2>&1
        podman_tini=""
        if [ -x /usr/bin/tini ]; then
            pm_run --name $p -v /usr/bin/tini:/tini:ro --entrypoint /tini "$pimage" -- sleep infinity
            sleep 0.5
            start=$(now_ms)
            pm stop $p >/dev/null
            podman_tini=$(($(now_ms) - start))
            pm rm -f $p >/dev/null 2>&1
        fi
        echo "podman stop (its default signal): this init ${podman_stop:-?} ms; tini ${podman_tini:-(not installed)} ms"
        pm rmi -f "$pimage" >/dev/null 2>&1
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

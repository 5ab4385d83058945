# What the source drivers share; sourced, not run. The driver sets `name` (its usage line's
# name), and `report` (the report's base name, e.g. hydrogen-1.2) before sourcing, and then
# calls need_commands with COMMAND:PACKAGE pairs.

source "$(dirname "${BASH_SOURCE[0]}")/../hosts/live-verdicts.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree=$root/build/release
out=
docs=$root/docs/sources
ci=0

while [ $# -gt 0 ]; do
    case $1 in
        --ci) ci=1; shift ;;
        --tree) tree=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --docs) docs=$2; shift 2 ;;
        *) echo "usage: $name [--ci] [--tree BUILD] [--out DIR] [--docs DIR]" >&2; exit 2 ;;
    esac
done

as_root()
{
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian package of each command that is missing: need_commands jackd:jackd2 ...
need_commands()
{
    local missing=() pair
    for pair in "$@"; do
        command -v "${pair%%:*}" > /dev/null || missing+=("${pair#*:}")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "report: installing ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
    fi
}

# Sets up the run: vexlo-kit from the tree, the run folder (one of our own is removed after a CI
# check that passes; one that fails is kept), the verdicts file and the clock.
start_runs()
{
    kit_tool=$tree/kit/vexlo-kit
    [ -x "$kit_tool" ] || { echo "report: no $kit_tool: build the Release tree first" >&2; exit 2; }
    own_out=0
    [ -n "$out" ] || { out=$(mktemp -d "/tmp/vexlo-$report-report.XXXXXX"); own_out=1; }
    mkdir -p "$out" && out=$(cd "$out" && pwd)
    verdicts=$out/verdicts.tsv
    : > "$verdicts"
    started=$(date +%s)
    # Nothing here may start a server of its own (libjack would, for jack_lsp, on a name not yet up).
    export JACK_NO_START_SERVER=1
}

# The processes of a run, ended in the order given: interrupted, as at a terminal, then told to
# end, then killed. An entry -PID is the process group of a program started with setsid, all of
# it: Hydrogen runs as a child process of its own (`--child`), which outlives its parent. A JACK
# client left running keeps its server's entry in JACK's table of servers (/dev/shm), which
# holds eight, and a machine whose table is full starts no server at all.
run_pids=()
stop()
{
    local pid signal
    for pid in "${run_pids[@]}"; do
        for signal in INT TERM KILL; do
            kill -s "$signal" -- "$pid" 2> /dev/null || break
            for _ in $(seq 50); do kill -0 -- "$pid" 2> /dev/null || break; sleep 0.1; done
        done
        wait "${pid#-}" 2> /dev/null || true
    done
    run_pids=()
}
trap stop EXIT

# Starts a JACK server of the run's own (the dummy driver, 48 kHz): start_server NAME PERIOD LOG.
start_server()
{
    JACK_NO_AUDIO_RESERVATION=1 jackd -n "$1" -r -d dummy -r 48000 -p "$2" > "$3" 2>&1 &
    run_pids=("$!" "${run_pids[@]}")
    for _ in $(seq 200); do jack_lsp -s "$1" > /dev/null 2>&1 && return 0; sleep 0.1; done
    if grep -q "Too many servers already active" "$3"; then
        echo "report: JACK's table of servers is full (/dev/shm/jack-shm-registry holds eight): a server, or a" \
             "client killed without leaving, kept its entry; with no JACK server running, remove /dev/shm/jack-*" >&2
        exit 1
    fi
    echo "report: the JACK server $1 did not start; see $3" >&2
}

# Whether the port appears on the server within the seconds: await_port SERVER PORT SECONDS.
await_port()
{
    for _ in $(seq $(($3 * 10))); do
        jack_lsp -s "$1" 2> /dev/null | grep -qxF "$2" && return 0
        sleep 0.1
    done
    return 1
}

# Records a run's verdict: note_verdict PERIOD SOURCE JSON.
note_verdict()
{
    local verdict
    verdict=$(live_verdict "$3")
    printf 'source\t48000\t%s\t%s\t%s\n' "$1" "$2" "${verdict:-NO RUN}" >> "$verdicts"
    echo "$2 at $1: ${verdict:-NO RUN}"
}

# Compares with the committed verdicts (--ci), or writes the report.
finish_runs()
{
    local elapsed=$(($(date +%s) - started))
    echo "report: the runs took ${elapsed} s; verdicts in $verdicts"
    if [ "$ci" -eq 1 ]; then
        compare_verdicts "$docs/$report.tsv" "$verdicts"
        [ "$own_out" -eq 0 ] || rm -rf "$out"
        exit 0
    fi
    bash "$here/write-report.sh" "$out" "$docs" "$elapsed"
}

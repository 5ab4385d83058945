# Shared by the scripts: compiler cache settings and a configure step that runs only once
# per build tree.

# Object files are cached by paths relative to the checkout, so a second clone of the
# project reuses what the first one compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# Four build trees (Release, two sanitizer trees, and the framework release's Release tree)
# stay cached together.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-15G}

vexlo_configure()
{
    local tree="$root/build/$1"
    shift

    # A tree whose first configure did not finish has a cache but no build files; one configured
    # with other settings is configured again.
    if { [ ! -f "$tree/build.ninja" ] && [ ! -f "$tree/Makefile" ]; } || [ "$(cat "$tree/.vexlo-configured" 2> /dev/null)" != "$*" ]; then
        local generator=()
        command -v ninja > /dev/null && [ ! -f "$tree/Makefile" ] && generator=(-G Ninja)
        cmake -S "$root" -B "$tree" "${generator[@]}" "$@"
        printf '%s' "$*" > "$tree/.vexlo-configured"
    fi
}

# A RelWithDebInfo tree built by clang with the given sanitizers. Line tables are all that a
# sanitizer's report needs (each frame's function, file and line), and the framework compiles in
# a fifth less time without the rest of the debug information. With "assertions", the
# framework's assertions and leak detector are on, as in a Debug build: on Linux it turns them
# on for _DEBUG, even beside the NDEBUG that its CMake adds to every configuration but Debug.
# With "fuzzers", the tree builds the libFuzzer targets and the coverage that steers them.
vexlo_configure_clang()
{
    local name=$1 sanitizers=$2 flags="-O2 -gline-tables-only -DNDEBUG" fuzzers=OFF
    shift 2
    for setting in "$@"; do
        case $setting in
            assertions) flags="$flags -D_DEBUG=1" ;;
            fuzzers) fuzzers=ON ;;
            *) echo "vexlo_configure_clang: unknown setting $setting" >&2; return 1 ;;
        esac
    done
    CC=clang-19 CXX=clang++-19 vexlo_configure "$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLO_SANITIZERS="$sanitizers" \
        -DVEXLO_FUZZERS="$fuzzers" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags"
}

# Tests run side by side, one a core: each test keeps its files apart, and the few that are timed
# by a real clock (a JACK server's cycles) are marked to run alone.
vexlo_test_jobs=$(nproc)

# Runs a command with an X display, a virtual one when there is none. The server must not reset
# when its last client leaves (-noreset): the tests open and close the display over and over, one
# client at a time, and a connection made while the server resets is closed under it, so that the
# display fails to open (a quarter of the time on a busy machine) or the write kills the test with
# SIGPIPE.
vexlo_with_display()
{
    if [ -n "${DISPLAY:-}" ]; then
        "$@"
    else
        xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24 -noreset" "$@"
    fi
}

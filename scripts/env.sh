# Shared by the scripts: compiler cache settings and a configure step that runs only once
# per build tree.

# Object files are cached by paths relative to the checkout, so a second clone of the
# project reuses what the first one compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# Five build trees (Release and Debug, two sanitizer trees, and the framework release's
# Release tree) stay cached together.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-15G}

vexlo_configure()
{
    local tree="$root/build/$1"
    shift

    # A tree whose first configure did not finish has a cache but no build files.
    if [ ! -f "$tree/build.ninja" ] && [ ! -f "$tree/Makefile" ]; then
        local generator=()
        command -v ninja > /dev/null && generator=(-G Ninja)
        cmake -S "$root" -B "$tree" "${generator[@]}" "$@"
    fi
}

# A RelWithDebInfo tree built by clang with the given sanitizers. Line tables are all that a
# sanitizer's report needs (each frame's function, file and line), and the framework compiles in
# a fifth less time without the rest of the debug information.
vexlo_configure_clang()
{
    local name=$1 sanitizers=$2 flags="-O2 -gline-tables-only -DNDEBUG"
    CC=clang-19 CXX=clang++-19 vexlo_configure "$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLO_SANITIZERS="$sanitizers" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags"
}

# Tests run side by side, one a core: each test keeps its files apart, and the few that are timed
# by a real clock (a JACK server's cycles) are marked to run alone.
vexlo_test_jobs=$(nproc)

# Runs a command with an X display, a virtual one when there is none.
vexlo_with_display()
{
    if [ -n "${DISPLAY:-}" ]; then
        "$@"
    else
        xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24" "$@"
    fi
}

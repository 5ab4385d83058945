# Shared by the scripts: compiler cache settings and a configure step that runs only once
# per build tree.

# Object files are cached by paths relative to the checkout, so a second clone of the
# project reuses what the first one compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

vexlo_configure()
{
    local tree="$root/build/$1"
    shift

    if [ ! -f "$tree/CMakeCache.txt" ]; then
        local generator=()
        command -v ninja > /dev/null && generator=(-G Ninja)
        cmake -S "$root" -B "$tree" "${generator[@]}" "$@"
    fi
}

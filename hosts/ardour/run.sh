#!/usr/bin/env bash
# Drive Vexlo through headless Ardour 7.3 (Debian 12's `ardour` package) and
# grade the results with vexlo-kit.
#
#   run.sh [render] [options]   every pattern x block size x rate, offline export
#   run.sh latency  [options]   Vexlo + a latency-reporting effect on one track,
#                               beside a reference render on an audio track
#   run.sh loop     [options]   real-time loop recording of the instrument
#   run.sh loopcheck [options]  an odd-length loop recorded in real time, graded
#                               sample by sample (loopcheck.lua; no vexlo-kit)
#   run.sh live     [options]   Ardour on a JACK server of its own, Vexlo on a MIDI
#                               track with its input monitored; vexlo-kit live
#                               plays into it and grades what the master bus sends
#
# Options (all modes):
#   --vst3 PATH        Vexlo.vst3                      (default: $VEXLO_VST3)
#   --lv2 PATH         render and live: Vexlo.lv2, loaded as LV2 in place of the VST3
#   --kit-tool PATH    vexlo-kit                       (default: $VEXLO_KIT, else on PATH)
#   --out DIR          kits, renders, logs, sessions   (default: new /tmp/vexlo-ardour.XXXXXX)
#   --timeout S        limit for one ardour7-lua run   (default: 900)
# render:
#   --rates "R ..."    (default "48000 44100")   --blocks "B ..." (default "64 256 1024 8192")
#   --patterns "P ..." (default: all six)
#   --keep-sessions    keep every render's Ardour session, not only those that failed
# latency and loop (one pattern, one rate, one block):
#   --pattern P (default start)  --rate R (default 48000)  --block B (default 256)
# latency:
#   --effect NAME        (default VexloLatency)   --effect-type VST3|LV2|Lua (default VST3)
#   --effect-vst3 PATH   the effect's bundle, scanned beside Vexlo
#   --param LABEL        (default "Latency (samples)")  --value V (default 1000)
#   --param2 LABEL --value2 V   a second parameter
#   --change V2        then once more, the effect set to V2 in the loaded session
#   The Lua effect "Vexlo Test Delay" (test-delay.lua) is always installed:
#   --effect "Vexlo Test Delay" --effect-type Lua checks the mechanics, and
#   --param2 "Report latency" --value2 0 makes it delay without saying so.
# loop:
#   --passes N (default 3)
# loopcheck (--rate 48000 or 44100, --block B):
#   --passes N (default 4)  --length L (default 24001: the loop, in samples)
# live (--rate R, --block B: the JACK server's period):
#   --seconds S (default 15: how long vexlo-kit live plays)
#   --resampler Q  Ardour's port-resampler-quality (default: Ardour's own, 17)
#   --check-ports  then what Ardour's two ports report, read by port-latencies.c (a few
#                  lines against libjack, no code of vexlo-kit's) over five recomputations
#   Writes OUT/live.json and OUT/live.html (and OUT/port-latencies.txt); the exit status is
#   vexlo-kit live's.
#
# Ardour gets a HOME and XDG folders of its own under OUT: no user
# configuration is read or changed. Exit status: 0 when everything made
# passes vexlo-kit grade, 1 when a grade fails, 2 for a usage or setup
# error, 3 when ardour7-lua could not make a render.
set -u

here=$(cd "$(dirname "$0")" && pwd)
mode=render
case ${1:-} in render|latency|loop|loopcheck|live) mode=$1; shift ;; esac

vst3=${VEXLO_VST3:-}
lv2=
kit_tool=${VEXLO_KIT:-$(command -v vexlo-kit || true)}
out=
limit=900
rates="48000 44100"
blocks="64 256 1024 8192"
patterns="phase-sweep chords-repeats tempo-map start density density-fine"
pattern=start
rate=48000
block=256
effect=VexloLatency
effect_type=VST3
effect_vst3=
param="Latency (samples)"
value=1000
param2=
value2=
change=
passes=
length=24001
seconds=15
resampler=
keep=0

while [ $# -gt 0 ]; do
	case $1 in
		--vst3) vst3=$2 ;;
		--lv2) lv2=$2 ;;
		--kit-tool) kit_tool=$2 ;;
		--out) out=$2 ;;
		--timeout) limit=$2 ;;
		--rates) rates=$2 ;;
		--blocks) blocks=$2 ;;
		--patterns) patterns=$2 ;;
		--pattern) pattern=$2 ;;
		--rate) rate=$2 ;;
		--block) block=$2 ;;
		--effect) effect=$2 ;;
		--effect-type) effect_type=$2 ;;
		--effect-vst3) effect_vst3=$2 ;;
		--param) param=$2 ;;
		--value) value=$2 ;;
		--param2) param2=$2 ;;
		--value2) value2=$2 ;;
		--change) change=$2 ;;
		--passes) passes=$2 ;;
		--length) length=$2 ;;
		--seconds) seconds=$2 ;;
		--resampler) resampler=$2 ;;
		--keep-sessions) keep=1; shift; continue ;;
		--check-ports) check_ports=1; shift; continue ;;
		-h|--help) sed -n '2,/^set -u/p' "$0" | sed '$d'; exit 0 ;;
		*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
	esac
	[ $# -ge 2 ] || { echo "run.sh: $1 needs a value" >&2; exit 2; }
	shift 2
done

die () { echo "run.sh: $*" >&2; exit 2; }
command -v ardour7-lua >/dev/null || die "ardour7-lua not found: apt-get install ardour (Debian 12: 7.3)"
scanner=/usr/lib/ardour7/ardour-vst3-scanner
[ -x "$scanner" ] || die "$scanner not found"
[ -d "${vst3:-}" ] || die "no VST3 bundle: give --vst3 PATH or set VEXLO_VST3"
[ "$mode" = loopcheck ] || [ -x "${kit_tool:-}" ] || die "no vexlo-kit: give --kit-tool PATH or set VEXLO_KIT"
[ "$mode" != live ] || command -v jackd > /dev/null || die "jackd not found: apt-get install jackd2"

[ -n "$out" ] || out=$(mktemp -d /tmp/vexlo-ardour.XXXXXX)
mkdir -p "$out" && out=$(cd "$out" && pwd)
mkdir -p "$out/logs" "$out/sessions"

# Ardour 7.3's AVX-512 routines step 8 or 4 samples at a time in their
# alignment loops without checking that many are left (x86_functions_avx512f.cc;
# mended in 8.5): a run of samples that is not a multiple of 8 overruns and
# corrupts the heap, at such a buffer size and also where a cycle is split (a
# loop, a locate). On a CPU that has them, Ardour is kept to its AVX and FMA
# ones at every buffer size (ARDOUR_FPU_FLAGS, decimal, replaces what it
# detects: 1 flush-to-zero, 2 denormals-are-zero, 4 SSE, 8 SSE2, 16 AVX, 64
# FMA; 128 would be AVX-512F)
no_avx512 () {
	local f=15
	grep -qw avx /proc/cpuinfo && f=$((f | 16))
	grep -qw fma /proc/cpuinfo && f=$((f | 64))
	echo "$f"
}
if [ "$(uname -m)" = x86_64 ] && grep -qw avx512f /proc/cpuinfo; then
	export ARDOUR_FPU_FLAGS=${ARDOUR_FPU_FLAGS:-$(no_avx512)}
	echo "run.sh: Ardour without its AVX-512 routines (ARDOUR_FPU_FLAGS=$ARDOUR_FPU_FLAGS)" >&2
fi

# Ardour's own home: config (export presets, Lua scripts), cache (plug-in index), data
export HOME=$out/home XDG_CONFIG_HOME=$out/home/config XDG_CACHE_HOME=$out/home/cache XDG_DATA_HOME=$out/home/data
mkdir -p "$XDG_CONFIG_HOME/ardour7/scripts" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
cp "$here/test-delay.lua" "$XDG_CONFIG_HOME/ardour7/scripts/"

# Copies of the bundles, so that a rebuild cannot change them during the run.
# Headless Ardour reads only its plug-in cache, which the scanner writes
# into $XDG_CACHE_HOME/ardour7/vst/ for bundles on VST3_PATH.
rm -rf "$out/vst3" && mkdir -p "$out/vst3"
export VST3_PATH=$out/vst3
bundles=("$vst3")
[ "$mode" = latency ] && [ -n "$effect_vst3" ] && bundles+=("$effect_vst3")
for b in "${bundles[@]}"; do
	[ -d "$b" ] || die "no bundle $b"
	cp -a "$b" "$out/vst3/" || die "cannot copy $b"
	LD_LIBRARY_PATH=/usr/lib/ardour7${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
		"$scanner" -f -q "$out/vst3/$(basename "$b")" >> "$out/scan.log" 2>&1 || { cat "$out/scan.log" >&2; die "VST3 scan of $b failed"; }
done

# Vexlo as LV2: a copy of the bundle, alone on LV2_PATH (Ardour lists what lilv finds there).
plugin_type=VST3
if [ -n "$lv2" ]; then
	case $mode in render|live) ;; *) die "--lv2 is for render and live" ;; esac
	[ -d "$lv2" ] || die "no bundle $lv2"
	rm -rf "$out/lv2" && mkdir -p "$out/lv2"
	cp -a "$lv2" "$out/lv2/" || die "cannot copy $lv2"
	export LV2_PATH=$out/lv2
	plugin_type=LV2
fi

now () { date +%s.%N; }
secs () { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# ardour7-lua SCRIPT LOG args...: runs it under the time limit. The dummy
# backend prints a line for each MIDI event it gets out of order on the
# track's unconnected MIDI output: those are not kept.
lua_run () {
	local script=$1 log=$2
	shift 2
	timeout "$limit" ardour7-lua "$here/$script" "$@" 2>&1 | grep --line-buffered -v '^DummyMidiBuffer: ' > "$log"
	return "${PIPESTATUS[0]}"
}

# the log line that says a file was exported and read back decides, not the
# exit status: 7.3 has been seen to abort in teardown after a good export
exported () { grep -q "^\[vexlo-ardour\] exported $1:" "$2" && [ -s "$1" ]; }

# 7.3 crashes now and then (heap corruption), and under CPU load now and
# then exports silence, with its own synth as with Vexlo: either is tried again
retry_worth () { [ "$1" -gt 128 ] || grep -q '^\[vexlo-ardour\] FAILED: the export is silent' "$2"; }

kit_for () {
	local k=$out/kit-$1
	[ -f "$k/manifest.json" ] || "$kit_tool" patterns "$k" --rate "$1" > "$out/logs/patterns-$1.txt" || die "vexlo-kit patterns --rate $1 failed"
	echo "$k"
}

# one pattern at one rate and block, into the kit as PATTERN@BLOCK.wav
render_one () {
	local rate=$1 block=$2 pattern=$3 kit=$4
	local name=$pattern@$block session=$out/sessions/$rate-$pattern-$block log=$out/logs/$rate-$pattern@$block.log
	local try rc
	for try in 1 2 3; do
		rm -rf "$session" "$kit/$name.wav"
		lua_run render.lua "$log" kit="$kit" pattern="$pattern" out="$kit/$name.wav" rate="$rate" block="$block" session="$session" plugin_type="$plugin_type"
		rc=$?
		if exported "$kit/$name.wav" "$log"; then
			[ "$keep" -eq 1 ] || rm -rf "$session"
			[ "$rc" -eq 0 ] && result=ok || result="ok (exit $rc in teardown)"
			[ "$try" -eq 1 ] || result="$result, try $try"
			return 0
		fi
		# only a crash or a silent export is worth another try
		retry_worth "$rc" "$log" || break
		cp "$log" "$log.try-$try"
	done
	result="FAILED (exit $rc, see $log)"
	return 1
}

grade () {
	"$kit_tool" grade "$1" | tee "$1/grade.txt"
	local s=${PIPESTATUS[0]}
	"$kit_tool" grade "$1" --format json > "$1/grade.json" 2>/dev/null
	return "$s"
}

# the verdict of one render in a kit where the other patterns may have none
# (grade's exit status counts those as missing)
passes () { "$kit_tool" grade "$1" | grep -E "^$2 +$2@$3\.wav +PASS " > /dev/null; }

# a pattern's rows of a grade report (its line and the indented ones after it)
rows () { awk -v p="$1" '$1 == p { on = 1; print; next } on && /^ / { print; next } { on = 0 }'; }

case $mode in
render)
	timing=$out/timing.tsv
	printf 'rate\tblock\tpattern\tseconds\tresult\n' > "$timing"
	failed=0
	t_all=$(now)
	for r in $rates; do
		kit=$(kit_for "$r")
		for p in $patterns; do
			for b in $blocks; do
				t0=$(now)
				render_one "$r" "$b" "$p" "$kit" || failed=$((failed + 1))
				t1=$(now)
				printf '%s\t%s\t%s\t%s\t%s\n' "$r" "$b" "$p" "$(secs "$t0" "$t1")" "$result" >> "$timing"
				printf '%6s %5s %-15s %7ss  %s\n' "$r" "$b" "$p" "$(secs "$t0" "$t1")" "$result"
			done
		done
	done
	echo "all renders: $(secs "$t_all" "$(now)") s"
	status=0
	for r in $rates; do
		echo
		grade "$out/kit-$r" || status=1
	done
	echo
	echo "renders, logs, grades: $out"
	[ "$failed" -eq 0 ] || exit 3
	exit "$status"
	;;

latency)
	kit=$(kit_for "$rate")
	# the reference: the pattern through Vexlo alone
	render_one "$rate" "$block" "$pattern" "$kit" || { echo "reference render $result" >&2; exit 3; }
	ref=$out/reference-$pattern@$block.wav
	mv "$kit/$pattern@$block.wav" "$ref"
	session=$out/sessions/latency-$rate-$pattern-$block
	rm -rf "$session" "$out/latency"
	mkdir -p "$out/latency"
	extra=()
	[ -n "$param2" ] && extra=(param2="$param2" value2="$value2")
	# one export per ardour7-lua run; the first builds the session, the others load it
	stems="instrument:reference reference:pattern mix:none"
	[ -n "$change" ] && stems="$stems changed:reference"
	for stem in $stems; do
		name=${stem%%:*}
		more=()
		[ "$name" = changed ] && more=(change="$change")
		log=$out/logs/latency-$rate-$pattern@$block-$name.log
		for try in 1 2 3; do
			t0=$(now)
			# a crash of the first run can leave half a session: build it again; a crash of a
			# later one can leave a session that loads and exports silence: the later runs
			# start from the session as the first one left it
			if [ "$name" = instrument ]; then
				rm -rf "$session" "$session.built"
			else
				rm -rf "$session" && cp -a "$session.built" "$session"
			fi
			lua_run latency.lua "$log" kit="$kit" pattern="$pattern" rate="$rate" block="$block" session="$session" \
				reference="$ref" out="$out/latency/$name.wav" mute="${stem#*:}" effect="$effect" effect_type="$effect_type" \
				param="$param" value="$value" "${extra[@]}" "${more[@]}"
			rc=$?
			echo "== $name ($(secs "$t0" "$(now)") s, exit $rc, try $try)"
			exported "$out/latency/$name.wav" "$log" && break
			retry_worth "$rc" "$log" || break
			cp "$log" "$log.try-$try"
		done
		grep '^\[vexlo-ardour\]' "$log" | sed 's/^\[vexlo-ardour\] //'
		exported "$out/latency/$name.wav" "$log" || { echo "FAILED, see $log" >&2; exit 3; }
		[ "$name" = instrument ] && cp -a "$session" "$session.built"
	done
	echo
	status=0
	for name in instrument ${change:+changed}; do
		ardour7-lua "$here/compare.lua" "$out/latency/$name.wav" "$out/latency/reference.wav" 2>&1 | sed -n 's/^\[vexlo-ardour\] //p'
		[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
	done
	# the stem through the effect, graded: a latency left over shows as one
	cp "$out/latency/instrument.wav" "$kit/$pattern@$block.wav"
	"$kit_tool" grade "$kit" | rows "$pattern"
	passes "$kit" "$pattern" "$block" || status=1
	echo "files: $out/latency"
	exit "$status"
	;;

loop)
	kit=$(kit_for "$rate")
	log=$out/logs/loop-$rate-$pattern@$block.log
	session=$out/sessions/loop-$rate-$pattern-$block
	rm -rf "$session" "$out/loop"
	mkdir -p "$out/loop"
	t0=$(now)
	lua_run loop.lua "$log" kit="$kit" pattern="$pattern" rate="$rate" block="$block" session="$session" \
		out_dir="$out/loop" passes="${passes:-3}"
	rc=$?
	echo "loop session: $(secs "$t0" "$(now)") s, exit $rc"
	grep '^\[vexlo-ardour\]' "$log" | sed 's/^\[vexlo-ardour\] //'
	status=0
	n=0
	for f in "$out"/loop/pass-[0-9].wav "$out"/loop/pass-[0-9][0-9].wav; do
		[ -f "$f" ] || continue
		n=$((n + 1))
		# each whole pass graded on its own, in a copy of the kit
		d=$out/loop/$(basename "$f" .wav)-kit
		mkdir -p "$d"
		cp "$kit"/manifest.json "$kit"/*.mid "$d/"
		cp "$f" "$d/$pattern@$block.wav"
		printf '%s: ' "$(basename "$f")"
		"$kit_tool" grade "$d" > "$d/grade.txt"
		rows "$pattern" < "$d/grade.txt"
		passes "$d" "$pattern" "$block" || status=1
	done
	[ "$n" -ge "${passes:-3}" ] || { echo "FAILED: $n whole passes recorded, not ${passes:-3}; see $log" >&2; exit 3; }
	echo "capture and passes: $session/interchange/, $out/loop"
	exit "$status"
	;;
loopcheck)
	# loopcheck.lua records and grades in one run and prints its verdict
	# line before closing (7.3 may abort while closing): the line decides
	log=$out/logs/loopcheck-$rate@$block.log
	session=$out/sessions/loopcheck-$rate-$block
	verdict='^\[vexlo-ardour\] loop: L=[0-9]+ block=[0-9]+ passes=[0-9]+: (PASS|FAIL)'
	for try in 1 2 3; do
		rm -rf "$session" "$out/loopcheck"
		t0=$(now)
		lua_run loopcheck.lua "$log" rate="$rate" block="$block" passes="${passes:-4}" length="$length" \
			session="$session" out_dir="$out/loopcheck"
		rc=$?
		echo "loopcheck: $(secs "$t0" "$(now)") s, exit $rc, try $try"
		grep -Eq "$verdict" "$log" && break
		# only a crash is worth another try
		[ "$rc" -gt 128 ] || break
		cp "$log" "$log.try-$try"
	done
	grep '^\[vexlo-ardour\]' "$log" | sed 's/^\[vexlo-ardour\] //'
	echo "session, MIDI file: $session, $out/loopcheck"
	grep -Eq "$verdict" "$log" || { echo "FAILED: no verdict, see $log" >&2; exit 3; }
	grep -Eq '^\[vexlo-ardour\] loop: .*: PASS' "$log" || exit 1
	exit 0
	;;
live)
	# A JACK server of this run's own (dummy driver, so nothing of the machine's is touched),
	# Ardour on it, then vexlo-kit live between its MIDI input and its master bus.
	server=vexlo-ardour-$$
	log=$out/logs/live-$rate@$block.log
	session=$out/sessions/live-$rate-$block
	done_file=$out/live.done
	rm -rf "$session" "$done_file"
	JACK_NO_AUDIO_RESERVATION=1 jackd -n "$server" -r -d dummy -r "$rate" -p "$block" > "$out/logs/jackd.log" 2>&1 &
	jackd_pid=$!
	ardour_pid=
	stop () {
		touch "$done_file"
		[ -z "$ardour_pid" ] || wait "$ardour_pid" 2> /dev/null
		kill "$jackd_pid" 2> /dev/null
		wait "$jackd_pid" 2> /dev/null
	}
	trap stop EXIT
	for _ in $(seq 1 50); do
		jack_lsp -s "$server" > /dev/null 2>&1 && break
		sleep 0.2
	done
	jack_lsp -s "$server" > /dev/null 2>&1 || die "jackd did not start; see $out/logs/jackd.log"
	port () { sed -n "s/^\[vexlo-ardour\] port $1 //p" "$log" | head -n 1; }
	# As with the renders, a crash before the session is ready is tried once more, and so is a
	# session that says it is ready after Ardour lost its JACK connection (seen once: its
	# requests reached jackd garbled, and jackd closed it).
	for try in 1 2; do
		rm -rf "$session"
		(
			export JACK_DEFAULT_SERVER=$server
			lua_run live.lua "$log" session="$session" rate="$rate" done="$done_file" seconds=$((${seconds:-15} + 60)) \
				plugin_type="$plugin_type" ${resampler:+resampler="$resampler"}
		) &
		ardour_pid=$!
		for _ in $(seq 1 120); do
			grep -q '^\[vexlo-ardour\] ready' "$log" 2> /dev/null && break
			kill -0 "$ardour_pid" 2> /dev/null || break
			sleep 0.5
		done
		if grep -q '^\[vexlo-ardour\] ready' "$log" 2> /dev/null; then
			jack_lsp -s "$server" 2> /dev/null | grep -qxF "ardour:$(port midi_in)" && break
			[ "$try" -eq 1 ] || { echo "FAILED: Ardour's port ardour:$(port midi_in) is not on the JACK server; see $log" >&2; exit 3; }
			echo "Ardour said its session was ready, but its port ardour:$(port midi_in) is not on the JACK server; once more"
			touch "$done_file"
			wait "$ardour_pid" 2> /dev/null
			ardour_pid=
			rm -f "$done_file"
			cp "$log" "$log.try-$try"
			continue
		fi
		# Not ready within the minute. When jackd has closed Ardour's connection (its requests
		# reached jackd garbled, seen at a period of 64 on a loaded machine: jackd says "CheckRead
		# error"), Ardour waits on it for ever: it is stopped, not waited for to its time limit.
		closed=0
		grep -q '^CheckRead error' "$out/logs/jackd.log" && closed=1
		kill -0 "$ardour_pid" 2> /dev/null && { pkill -TERM -P "$ardour_pid" 2> /dev/null || true; }
		rc=0
		wait "$ardour_pid" 2> /dev/null || rc=$?
		ardour_pid=
		if [ "$closed" -eq 1 ]; then
			[ "$try" -eq 1 ] || { echo "FAILED: jackd closed Ardour's connection twice before its session was ready; see $out/logs/jackd.log" >&2; exit 3; }
			echo "jackd closed Ardour's connection before its session was ready (its requests reached jackd garbled); once more"
			cp "$log" "$log.try-$try"
			continue
		fi
		[ "$try" -eq 1 ] && retry_worth "$rc" "$log" || { echo "FAILED: Ardour did not start its session (exit $rc); see $log" >&2; exit 3; }
		echo "Ardour exited before its session was ready (exit $rc); once more"
		cp "$log" "$log.try-$try"
	done
	grep '^\[vexlo-ardour\] ready' "$log" | sed 's/^\[vexlo-ardour\] //'
	"$kit_tool" live --server "$server" --rate "$rate" --seconds "${seconds:-15}" --notes 100000 \
		--connect-midi "ardour:$(port midi_in)" --connect-audio "ardour:$(port out_1)" \
		--format json --html "$out/live.html" > "$out/live.json" 2> "$out/logs/live-kit.log"
	status=$?
	cat "$out/logs/live-kit.log"
	[ -s "$out/live.json" ] || exit 3
	if [ "${check_ports:-0}" -eq 1 ]; then
		cc -Wall -Wextra -Werror -o "$out/port-latencies" "$here/port-latencies.c" -ljack \
			&& "$out/port-latencies" "$server" "ardour:$(port midi_in)" "ardour:$(port out_1)" > "$out/port-latencies.txt" 2>&1 \
			|| echo "port-latencies could not read the ports; see $out/port-latencies.txt"
	fi
	jq -r 'def range: if . == null then "not known" elif .min == .max then "\(.min)" else "\(.min) to \(.max)" end;
		"\(.verdict): latency \(.latency), jitter \(.jitter.min) to \(.jitter.max), the ports report playback \(.reported.playback | range), capture \(.reported.capture | range); \(.graded) graded, \(.lost) lost, \(.doubled) doubled, \(.left_out) left out around \(.xruns) xruns"' "$out/live.json"
	exit "$status"
	;;
esac

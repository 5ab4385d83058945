-- Loop recording with a loop of an odd number of samples L, graded sample
-- by sample. Notes (velocity 127) on the loop's first sample a, one step
-- later (the fewest Ardour ticks that are a whole number of samples: one
-- tick, 10 samples, at 48 kHz and 150 bpm; 16 ticks, 147 samples, at
-- 44.1 kHz) and on its last sample a + L - 1, so that the last note of a
-- pass and the first of the next are impulses on adjacent samples of the
-- capture. Vexlo writes 1.0 on every channel at each note-on; the capture
-- must hold, for every pass k, impulses at k*L + {0, step, L - 1} of the
-- capture file, 1.0 on both channels, and nothing else, and Ardour's
-- regions must start at 0, L, 2L ... of it.
--
-- ardour7-lua loopcheck.lua rate=48000 block=256 session=DIR out_dir=DIR \
--     [passes=4] [length=24001] [tempo_us=400000] [plugin=Vexlo]
--
-- `length` is the loop length wanted; the nearest odd one whose last sample
-- is a whole step from its first is used. The verdict is the one line
-- "[vexlo-ardour] loop: L=... block=... passes=...: PASS|FAIL, ...",
-- printed before the session closes (7.3 may abort while closing). Exit 0
-- on PASS, 1 otherwise. OUT_DIR keeps the MIDI file (loopcheck.mid) and the
-- session file as loaded before recording (loopcheck-session.ardour).

local here = debug.getinfo (1, "S").source:match ("^@(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require ("common")
local R = require ("looprec")
local G = require ("loopgrade")
local smf = require ("smf")

local a = C.args (arg)
C.need (a, "session", "out_dir")
local rate = tonumber (a.rate or "48000")
local block = tonumber (a.block or "256")
local passes = tonumber (a.passes or "4")
local want_len = tonumber (a.length or "24001")
local uspq = tonumber (a.tempo_us or "400000")
local DIV = C.PPQN -- the file's division is Ardour's own: no rounding of ticks

local function gcd (x, y)
	while y ~= 0 do x, y = y, x % y end
	return x
end

-- samples per tick = rate * uspq / (1e6 * DIV): the fewest ticks that are
-- a whole number of samples, and that number
local num, den = rate * uspq, 1000000 * DIV
local step_ticks = den // gcd (num, den)
local step = step_ticks * num // den
-- the loop starts on beat 3 (two beats in): not on the timeline's first sample
local a_ticks = 2 * DIV
local a_sample = a_ticks * num // den
-- L - 1 a whole number of steps, L odd
local m = math.max (2, (want_len - 1 + step // 2) // step)
if (m * step) % 2 == 1 then
	-- step is odd here: m one more or less, whichever is nearer
	if m - 1 < 2 or math.abs ((m + 1) * step + 1 - want_len) < math.abs ((m - 1) * step + 1 - want_len) then m = m + 1 else m = m - 1 end
end
local L = m * step + 1
local offsets = { 0, step, L - 1 }
if (a_sample * C.SUPERCLOCK) % rate ~= 0 or ((a_sample + L) * C.SUPERCLOCK) % rate ~= 0 then
	C.log ("FAILED: at " .. rate .. " Hz a sample is not a whole number of superclocks; the loop range cannot be exact")
	os.exit (1)
end

-- The MIDI file: format 0, division 1920, the tempo and 4/4 at tick 0,
-- three notes of one step (different keys), the end one beat after the loop.
-- The last note's note-off lies past the loop's end; only note-ons make impulses.
local function write_midi (path)
	local ev = {
		{ 0, 0, "\255\81\3" .. string.char ((uspq >> 16) & 0xff, (uspq >> 8) & 0xff, uspq & 0xff) },
		{ 0, 0, "\255\88\4\4\2\24\8" },
	}
	local keys = { 60, 62, 64 }
	for i, o in ipairs (offsets) do
		local t = a_ticks + o // step * step_ticks
		-- note-offs sort before note-ons on the same tick
		ev[#ev + 1] = { t, 1, string.char (0x90, keys[i], 127) }
		ev[#ev + 1] = { t + step_ticks, 0, string.char (0x80, keys[i], 0) }
	end
	table.sort (ev, function (x, y)
		if x[1] ~= y[1] then return x[1] < y[1] end
		return x[2] < y[2]
	end)
	local end_tick = a_ticks + (m + 1) * step_ticks + DIV
	local body, last = {}, 0
	for _, e in ipairs (ev) do
		body[#body + 1] = smf.put_vlq (e[1] - last) .. e[3]
		last = e[1]
	end
	body[#body + 1] = smf.put_vlq (end_tick - last) .. "\255\47\0"
	local b = table.concat (body)
	C.write_file (path, "MThd" .. string.pack (">I4 I2 I2 I2", 6, 0, 1, DIV) .. "MTrk" .. string.pack (">I4", #b) .. b)
	return end_tick
end

os.execute ("mkdir -p '" .. a.out_dir .. "'")
local midi = a.out_dir .. "/loopcheck.mid"
local end_tick = write_midi (midi)
C.log (string.format ("loopcheck: %d Hz, %d us a quarter, a step is %d tick(s) = %d samples; loop [%d, %d), L = %d; notes at %d, %d, %d",
	rate, uspq, step_ticks, step, a_sample, a_sample + L, L, a_sample + offsets[1], a_sample + offsets[2], a_sample + offsets[3]))

local ctx = C.pattern_args ({
	midi = midi, rate = tostring (rate), block = tostring (block), session = a.session,
	seconds = tostring (end_tick * num / den / rate), plugin = a.plugin,
})

C.open_pattern_session (ctx, {
	build = R.add_capture_track,
	edit = function (xml) return R.add_loop_location (xml, a_sample, L, rate) end,
})

C.step (function ()
	C.write_file (a.out_dir .. "/loopcheck-session.ardour", C.read_file (ctx.dir .. "/" .. ctx.name .. ".ardour"))
	R.check_loop (a_sample, L)
	-- the notes where Ardour's tempo map puts them
	local pl = Session:route_by_name ("pattern"):to_track ():playlist ()
	local tm = Temporal.TempoMap.read ()
	local at = {}
	for r in pl:region_list ():iter () do
		local pos = r:position ():samples ()
		for n in ARDOUR.LuaAPI.note_list (r:to_midiregion ():model ()):iter () do
			at[#at + 1] = pos + tm:sample_at_beats (n:time ())
		end
	end
	table.sort (at)
	C.log ("Ardour has the notes at samples " .. table.concat (at, " "))
	if #at ~= 3 or at[1] ~= a_sample + offsets[1] or at[2] ~= a_sample + offsets[2] or at[3] ~= a_sample + offsets[3] then
		C.fail ("the notes are not where the file puts them")
	end
	ctx.regions, ctx.roll = R.record (passes, a_sample, a_sample + L, rate)
end)

local verdict_ok = false
C.step (function ()
	local g = { L = L, offsets = offsets, passes = passes, block = block, loop_start = a_sample,
		regions = ctx.regions, left = {}, right = {}, log = C.log }
	if #ctx.regions > 0 then
		local files = R.channel_files (ctx.regions[1].path)
		if #files ~= 2 then C.fail ("the capture is not two mono files: " .. ctx.regions[1].path) end
		for c, f in ipairs (files) do
			local s, n = C.wav_samples (f)
			if n ~= 1 then C.fail (f .. " has " .. n .. " channels, not 1") end
			g[c == 1 and "left" or "right"] = s
		end
	end
	local ok, verdict, problems = G.grade (g)
	if ctx.roll.timed_out then
		ok = false
		verdict = verdict:gsub (": PASS, ", ": FAIL, ") .. "; the transport did not loop " .. passes .. " times in time"
	end
	for _, p in ipairs (problems) do C.log ("  " .. p) end
	C.log (verdict)
	if not ok then
		C.log ("kept: the session " .. ctx.dir .. " (as loaded before recording: " .. a.out_dir .. "/loopcheck-session.ardour), the MIDI file " .. midi)
	end
	verdict_ok = ok
end)
C.finish (verdict_ok and 0 or 1)

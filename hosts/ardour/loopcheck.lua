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
	if math.abs ((m + 1) * step + 1 - want_len) < math.abs ((m - 1) * step + 1 - want_len) then m = m + 1 else m = m - 1 end
end
local L = m * step + 1
local offsets = { 0, step, L - 1 }
if (a_sample * C.SUPERCLOCK) % rate ~= 0 or ((a_sample + L) * C.SUPERCLOCK) % rate ~= 0 then
	C.log ("FAILED: at " .. rate .. " Hz a sample is not a whole number of superclocks; the loop range cannot be exact")
	os.exit (1)
end

-- The MIDI file: format 0, division 1920, the tempo and 4/4 at tick 0,
-- three notes of one step (different keys), the end one beat after the loop.
local function vlq (v)
	local bytes = { string.char (v & 0x7f) }
	v = v >> 7
	while v > 0 do
		table.insert (bytes, 1, string.char ((v & 0x7f) | 0x80))
		v = v >> 7
	end
	return table.concat (bytes)
end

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
		body[#body + 1] = vlq (e[1] - last) .. e[3]
		last = e[1]
	end
	body[#body + 1] = vlq (end_tick - last) .. "\255\47\0"
	local b = table.concat (body)
	C.write_file (path, "MThd" .. string.pack (">I4 I2 I2 I2", 6, 0, 1, DIV) .. "MTrk" .. string.pack (">I4", #b) .. b)
	return end_tick
end

os.execute ("mkdir -p '" .. a.out_dir .. "'")
local midi = a.out_dir .. "/loopcheck.mid"
local end_tick = write_midi (midi)
C.log (string.format ("loop: %d Hz, %d us a quarter, a step is %d tick(s) = %d samples; loop [%d, %d), L = %d; notes at %d, %d, %d",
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

-- Where a capture file sample is: pass k (from 1) and its offset in the
-- pass, counted from where the first pass starts in the file
local base = 0
local function where (s)
	return string.format ("%d (pass %d +%d)", s, (s - base) // L + 1, (s - base) % L)
end

local verdict_ok = false
C.step (function ()
	local problems = {}
	local function problem (s) problems[#problems + 1] = s end
	local regions = ctx.regions
	if #regions == 0 then
		C.log (string.format ("loop: L=%d block=%d passes=0: FAIL, nothing was recorded", L, block))
		return
	end

	-- regions: pass k from sample (k-1)L of the file, at the loop start, L
	-- long; only the last may be shorter (the stop)
	local whole, partial = 0, nil
	local path = regions[1].path
	base = regions[1].start
	if base ~= 0 then problem (string.format ("the first pass starts at sample %d of the capture file, not 0", base)) end
	for k, r in ipairs (regions) do
		if r.path ~= path then problem (string.format ("region %s is of another file (%s)", r.name, r.path)) end
		if r.start ~= base + (k - 1) * L then problem (string.format ("region %s starts at sample %d of the file, not %d", r.name, r.start, base + (k - 1) * L)) end
		if r.pos ~= a_sample then problem (string.format ("region %s is at %d on the timeline, not %d", r.name, r.pos, a_sample)) end
		if r.len == L then
			whole = whole + 1
			if partial then problem (string.format ("region %s is whole after a short one", r.name)) end
		elseif r.len < L and k == #regions then
			partial = r.len
		else
			problem (string.format ("region %s is %d samples, not %d", r.name, r.len, L))
		end
	end
	if whole < passes then problem (string.format ("%d whole passes recorded, not %d", whole, passes)) end

	local files = R.channel_files (path)
	if #files ~= 2 then C.fail ("the capture is not two mono files: " .. path) end
	local ch = {}
	for c, f in ipairs (files) do
		local s, n = C.wav_samples (f)
		if n ~= 1 then C.fail (f .. " has " .. n .. " channels, not 1") end
		ch[c] = s
	end
	local frames = math.max (#ch[1], #ch[2])
	if #ch[1] ~= #ch[2] then problem (string.format ("the capture files are %d and %d samples", #ch[1], #ch[2])) end
	local covered = base + whole * L + (partial or 0)
	if frames < covered then problem (string.format ("the capture files are %d samples, the regions %d", frames, covered)) end
	C.log (string.format ("capture: %s, %d samples: %d whole passes%s", path, frames, whole,
		partial and string.format (" and %d samples of pass %d", partial, whole + 1) or ""))

	-- every non-zero sample of the capture
	local found, listed = {}, 0
	for i = 1, frames do
		local l, r = ch[1][i] or 0, ch[2][i] or 0
		if l ~= 0 or r ~= 0 then
			found[i - 1] = { l, r }
			listed = listed + 1
			if listed <= 200 then C.log (string.format ("  non-zero %s: %.9g %.9g", where (i - 1), l, r)) end
		end
	end
	if listed > 200 then C.log ("  ... " .. (listed - 200) .. " more non-zero samples") end

	-- expected: every offset of every whole pass, and those of the short
	-- last pass that come before the stop
	local expected, in_whole, in_partial = {}, {}, {}
	for k = 0, whole - 1 do
		for _, o in ipairs (offsets) do
			expected[base + k * L + o] = true
			in_whole[#in_whole + 1] = base + k * L + o
		end
	end
	if partial then
		for _, o in ipairs (offsets) do
			if o < partial then
				expected[base + whole * L + o] = true
				in_partial[#in_partial + 1] = base + whole * L + o
			end
		end
	end
	local function count_good (list)
		local good = 0
		for _, s in ipairs (list) do
			local v = found[s]
			if v and v[1] == 1 and v[2] == 1 then good = good + 1 end
		end
		return good
	end
	local good_whole, good_partial = count_good (in_whole), count_good (in_partial)

	local all = {}
	for _, s in ipairs (in_whole) do all[#all + 1] = s end
	for _, s in ipairs (in_partial) do all[#all + 1] = s end
	local missing = {}
	for _, s in ipairs (all) do
		local v = found[s]
		if not v then missing[s] = true
		elseif v[1] ~= 1 or v[2] ~= 1 then problem (string.format ("%s is %.9g, %.9g, not 1, 1", where (s), v[1], v[2])) end
	end
	-- an unexpected impulse next to a missing one is that one moved; any
	-- other is an extra one (a note played twice, or out of nowhere)
	local extras = {}
	for s in pairs (found) do
		if not expected[s] then extras[#extras + 1] = s end
	end
	table.sort (extras)
	local moved_from = {}
	for _, x in ipairs (extras) do
		local best
		for s in pairs (missing) do
			if not moved_from[s] and math.abs (x - s) <= math.max (block, 64) and (not best or math.abs (x - s) < math.abs (x - best)) then best = s end
		end
		if best then
			moved_from[best] = true
			problem (string.format ("moved %s -> %d (%+d)", where (best), x, x - best))
		else
			local near
			for _, s in ipairs (all) do
				if not near or math.abs (x - s) < math.abs (x - near) then near = s end
			end
			problem (string.format ("extra %s%s", where (x), near and string.format (", %+d from %d", x - near, near) or ""))
		end
	end
	local miss = {}
	for s in pairs (missing) do
		if not moved_from[s] then miss[#miss + 1] = s end
	end
	table.sort (miss)
	for _, s in ipairs (miss) do problem ("missing " .. where (s)) end
	if ctx.roll.timed_out then problem ("the transport did not loop " .. passes .. " times in time") end

	local head = string.format ("loop: L=%d block=%d passes=%d: ", L, block, whole)
	local tail = string.format ("%d of %d impulses on their samples", good_whole, #in_whole)
	if partial then tail = tail .. string.format (" (and %d of %d in the short pass %d)", good_partial, #in_partial, whole + 1) end
	if #problems == 0 then
		C.log (head .. "PASS, " .. tail)
		verdict_ok = true
	else
		for _, p in ipairs (problems) do C.log ("  " .. p) end
		local shown = {}
		for i = 1, math.min (#problems, 6) do shown[i] = problems[i] end
		if #problems > 6 then shown[#shown + 1] = (#problems - 6) .. " more" end
		C.log (head .. "FAIL, " .. tail .. "; " .. table.concat (shown, "; "))
		C.log ("kept: the session " .. ctx.dir .. " (as loaded before recording: " .. a.out_dir .. "/loopcheck-session.ardour), the MIDI file " .. midi)
	end
end)
C.finish (verdict_ok and 0 or 1)

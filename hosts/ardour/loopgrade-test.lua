-- loopgrade.lua on made-up captures: each fault a loop recording can have
-- must fail and be named where it is. Plain Lua 5.3:
--   ardour7-lua loopgrade-test.lua      (no session, no engine)
-- Prints one line per case; exit 0 when every case behaves.

local here = debug.getinfo (1, "S").source:match ("^@(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local G = require ("loopgrade")

local L, offsets, passes, block = 101, { 0, 10, 100 }, 4, 64
local partial = 50

-- a capture as it should be: regions at 0, L, 2L ..., impulses of 1.0
local function capture ()
	local n = passes * L + partial
	local c = { left = {}, right = {}, regions = {} }
	for i = 1, n do c.left[i], c.right[i] = 0, 0 end
	for k = 0, passes do
		for _, o in ipairs (offsets) do
			local s = k * L + o
			if s < n then c.left[s + 1], c.right[s + 1] = 1, 1 end
		end
		c.regions[k + 1] = { name = "Take1_capture-1." .. (k + 1), start = k * L, pos = 500,
			len = k < passes and L or partial, path = "/x/Take1_capture-1%L.wav" }
	end
	return c
end

local function set (c, s, l, r) c.left[s + 1], c.right[s + 1] = l, r == nil and l or r end

local cases = {
	{ "as it should be", function () end, true, "passes=4: PASS, 12 of 12 impulses on their samples (and 2 of 2 in the short pass 5)" },
	{ "last sample of a pass missing", function (c) set (c, 2 * L - 1, 0) end, false, "missing 201 (pass 2 +100)" },
	{ "first sample after the wrap missing (its neighbour, the last note, kept)",
		function (c) set (c, 2 * L, 0) end, false, "missing 202 (pass 3 +0)" },
	{ "last note moved onto the next pass's first sample", function (c) set (c, L - 1, 0) end, false, "missing 100 (pass 1 +100)" },
	{ "last note late by 3", function (c) set (c, L - 1, 0); set (c, L + 2, 1) end, false, "moved 100 (pass 1 +100) -> 103 (+3)" },
	{ "first note played twice", function (c) set (c, 2 * L + 1, 1) end, false, "extra 203 (pass 3 +1), +1 from the impulse at 202" },
	{ "an impulse in the short pass after the notes", function (c) set (c, passes * L + 40, 1) end, false, "extra 444 (pass 5 +40)" },
	{ "note in the short pass missing", function (c) set (c, passes * L + 10, 0) end, false, "missing 414 (pass 5 +10)" },
	{ "one channel only", function (c) set (c, 10, 1, 0) end, false, "10 (pass 1 +10) is 1, 0, not 1, 1" },
	{ "two notes on one sample summed", function (c) set (c, 3 * L, 2) end, false, "303 (pass 4 +0) is 2, 2, not 1, 1" },
	{ "a pass region one sample off", function (c) c.regions[3].start = 2 * L + 1 end, false, "region Take1_capture-1.3 starts at sample 203 of the file, not 202" },
	{ "a pass region elsewhere on the timeline", function (c) c.regions[2].pos = 499 end, false, "region Take1_capture-1.2 is at 499 on the timeline, not 500" },
	{ "a region one sample short", function (c) c.regions[2].len = L - 1 end, false, "region Take1_capture-1.2 is 100 samples, not 101" },
	{ "fewer passes than asked", function (c) table.remove (c.regions, 5); c.regions[4].len = partial end, false, "3 whole passes recorded, not 4" },
	{ "capture starting late in the file", function (c) for _, r in ipairs (c.regions) do r.start = r.start + 1 end end, false, "the first pass starts at sample 1 of the capture file, not 0" },
	{ "channels of different length", function (c) c.right[#c.right] = nil end, false, "the capture files are 454 and 453 samples" },
	{ "nothing recorded", function (c) c.regions = {} end, false, "passes=0: FAIL, nothing was recorded" },
}

local bad = 0
for _, t in ipairs (cases) do
	local c = capture ()
	t[2] (c)
	local ok, verdict, problems = G.grade ({ L = L, offsets = offsets, passes = passes, block = block, loop_start = 500,
		regions = c.regions, left = c.left, right = c.right })
	local named = verdict:find (t[4], 1, true)
	for _, p in ipairs (problems) do named = named or p:find (t[4], 1, true) end
	local good = ok == t[3] and named
	if not good then bad = bad + 1 end
	print (string.format ("%s  %s: %s", good and "ok  " or "BAD ", t[1], verdict))
end
io.stdout:flush ()
os.exit (bad == 0 and 0 or 1, false)

-- The grade of a loop recording (loopcheck.lua), in plain Lua so that
-- loopgrade-test.lua can try it on made-up captures.
--
-- g = { L = loop length, offsets = { note offsets in the loop }, passes =
--       whole passes wanted, block = buffer size, loop_start = timeline sample,
--       regions = { { name, start (in the file), pos (on the timeline), len, path } },
--       left = { samples }, right = { samples } (the capture files, from 1),
--       log = function (line) (optional) }
-- Returns ok, the verdict line ("loop: L=... block=... passes=...: PASS|FAIL, ..."),
-- and the list of problems.
--
-- Expected: the regions start at 0, L, 2L ... of the capture file, all at
-- the loop start and L long but the last (cut by the stop); for every whole
-- pass k, impulses of 1.0 on both channels at k*L + each offset; in the
-- short last pass, those before the stop; nothing else non-zero.

local G = {}

function G.grade (g)
	local L, offsets, block = g.L, g.offsets, g.block
	local log = g.log or function () end
	local problems, at_sample = {}, {}
	local function problem (s) problems[#problems + 1] = s end
	-- problems with a sample position are listed in the capture's order
	local function sample_problem (pos, s) at_sample[#at_sample + 1] = { pos, s } end
	local regions = g.regions
	if #regions == 0 then
		return false, string.format ("loop: L=%d block=%d passes=0: FAIL, nothing was recorded", L, block), { "nothing was recorded" }
	end

	local base = regions[1].start
	local function where (s)
		return string.format ("%d (pass %d +%d)", s, (s - base) // L + 1, (s - base) % L)
	end

	local whole, partial = 0, nil
	local path = regions[1].path
	if base ~= 0 then problem (string.format ("the first pass starts at sample %d of the capture file, not 0", base)) end
	for k, r in ipairs (regions) do
		if r.path ~= path then problem (string.format ("region %s is of another file (%s)", r.name, r.path)) end
		if r.start ~= base + (k - 1) * L then problem (string.format ("region %s starts at sample %d of the file, not %d", r.name, r.start, base + (k - 1) * L)) end
		if r.pos ~= g.loop_start then problem (string.format ("region %s is at %d on the timeline, not %d", r.name, r.pos, g.loop_start)) end
		if r.len == L then
			whole = whole + 1
			if partial then problem (string.format ("region %s is whole after a short one", r.name)) end
		elseif r.len < L and k == #regions then
			partial = r.len
		else
			problem (string.format ("region %s is %d samples, not %d", r.name, r.len, L))
		end
	end
	if whole < g.passes then problem (string.format ("%d whole passes recorded, not %d", whole, g.passes)) end

	local left, right = g.left, g.right
	local frames = math.max (#left, #right)
	if #left ~= #right then problem (string.format ("the capture files are %d and %d samples", #left, #right)) end
	local covered = base + whole * L + (partial or 0)
	if frames < covered then problem (string.format ("the capture files are %d samples, the regions %d", frames, covered)) end
	log (string.format ("capture: %s, %d samples: %d whole passes%s", path, frames, whole,
		partial and string.format (" and %d samples of pass %d", partial, whole + 1) or ""))

	-- every non-zero sample of the capture
	local found, listed = {}, 0
	for i = 1, frames do
		local l, r = left[i] or 0, right[i] or 0
		if l ~= 0 or r ~= 0 then
			found[i - 1] = { l, r }
			listed = listed + 1
			if listed <= 200 then log (string.format ("  non-zero %s: %.9g %.9g", where (i - 1), l, r)) end
		end
	end
	if listed > 200 then log ("  ... " .. (listed - 200) .. " more non-zero samples") end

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
	local all = {}
	for _, s in ipairs (in_whole) do all[#all + 1] = s end
	for _, s in ipairs (in_partial) do all[#all + 1] = s end

	local missing = {}
	for _, s in ipairs (all) do
		local v = found[s]
		if not v then missing[s] = true
		elseif v[1] ~= 1 or v[2] ~= 1 then sample_problem (s, string.format ("%s is %.9g, %.9g, not 1, 1", where (s), v[1], v[2])) end
	end
	-- an unexpected impulse within a block of a missing one is that one
	-- moved; any other is extra (a note played twice, or one out of nowhere)
	local extras = {}
	for s in pairs (found) do
		if not expected[s] then extras[#extras + 1] = s end
	end
	table.sort (extras)
	local miss_sorted = {}
	for s in pairs (missing) do miss_sorted[#miss_sorted + 1] = s end
	table.sort (miss_sorted)
	local moved_from = {}
	for _, x in ipairs (extras) do
		local best
		for _, s in ipairs (miss_sorted) do
			if not moved_from[s] and math.abs (x - s) <= math.max (block, 64) and (not best or math.abs (x - s) < math.abs (x - best)) then best = s end
		end
		if best then
			moved_from[best] = true
			sample_problem (best, string.format ("moved %s -> %d (%+d)", where (best), x, x - best))
		else
			local near
			for _, s in ipairs (all) do
				if not near or math.abs (x - s) < math.abs (x - near) then near = s end
			end
			sample_problem (x, string.format ("extra %s%s", where (x), near and string.format (", %+d from the impulse at %d", x - near, near) or ""))
		end
	end
	for _, s in ipairs (miss_sorted) do
		if not moved_from[s] then sample_problem (s, "missing " .. where (s)) end
	end
	table.sort (at_sample, function (x, y) return x[1] < y[1] end)
	for _, p in ipairs (at_sample) do problem (p[2]) end

	local head = string.format ("loop: L=%d block=%d passes=%d: ", L, block, whole)
	local tail = string.format ("%d of %d impulses on their samples", count_good (in_whole), #in_whole)
	if partial then
		tail = tail .. string.format (" (and %d of %d in the short pass %d)", count_good (in_partial), #in_partial, whole + 1)
	end
	if #problems == 0 then return true, head .. "PASS, " .. tail, problems end
	local shown = {}
	for i = 1, math.min (#problems, 6) do shown[i] = problems[i] end
	if #problems > 6 then shown[#shown + 1] = (#problems - 6) .. " more" end
	return false, head .. "FAIL, " .. tail .. "; " .. table.concat (shown, "; "), problems
end

return G

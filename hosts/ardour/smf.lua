-- Standard MIDI File reading and writing, just what the Ardour driver needs:
-- the tempo map (exact microseconds per quarter, at their ticks), the time
-- signature, the end tick, and a single-track copy of the channel events.
-- Plain Lua 5.3 (ardour7-lua's interpreter), no Ardour bindings.

local smf = {}

local function vlq (s, pos)
	local v = 0
	repeat
		local b = s:byte (pos)
		if not b then error ("truncated variable-length quantity at byte " .. pos) end
		v = (v << 7) | (b & 0x7f)
		pos = pos + 1
	until b < 0x80
	return v, pos
end

-- A variable-length quantity as a track writes it.
function smf.put_vlq (v)
	local bytes = { string.char (v & 0x7f) }
	v = v >> 7
	while v > 0 do
		table.insert (bytes, 1, string.char ((v & 0x7f) | 0x80))
		v = v >> 7
	end
	return table.concat (bytes)
end

-- Returns { format, division, tracks = { { events = { {tick, data, meta} } } },
-- tempos = { {tick, uspq} }, timesigs = { {tick, num, den} }, end_tick }.
-- `data` is the event's bytes as written to a track (status byte included,
-- running status expanded); `meta` is the meta type for meta events.
function smf.read (path)
	local f = assert (io.open (path, "rb"))
	local s = f:read ("a")
	f:close ()
	if s:sub (1, 4) ~= "MThd" then error (path .. ": not a Standard MIDI File") end
	local hlen, format, ntracks, division = string.unpack (">I4 I2 I2 I2", s, 5)
	if division >= 0x8000 then error (path .. ": SMPTE time division is not supported") end
	local m = { format = format, division = division, tracks = {}, tempos = {}, timesigs = {}, end_tick = 0 }
	local pos = 9 + hlen
	for t = 1, ntracks do
		if s:sub (pos, pos + 3) ~= "MTrk" then error (path .. ": track " .. t .. " missing") end
		local len = string.unpack (">I4", s, pos + 4)
		local p, stop = pos + 8, pos + 8 + len
		local tick, running = 0, nil
		local track = { events = {} }
		while p < stop do
			local delta
			delta, p = vlq (s, p)
			tick = tick + delta
			local status = s:byte (p)
			if status == 0xff then
				local mtype = s:byte (p + 1)
				local l, q = vlq (s, p + 2)
				local body = s:sub (q, q + l - 1)
				table.insert (track.events, { tick = tick, data = s:sub (p, q + l - 1), meta = mtype })
				if mtype == 0x51 then
					local uspq = (body:byte (1) << 16) | (body:byte (2) << 8) | body:byte (3)
					table.insert (m.tempos, { tick = tick, uspq = uspq })
				elseif mtype == 0x58 then
					table.insert (m.timesigs, { tick = tick, num = body:byte (1), den = 1 << body:byte (2) })
				elseif mtype == 0x03 then
					track.name = body
				end
				p = q + l
			elseif status == 0xf0 or status == 0xf7 then
				local l, q = vlq (s, p + 1)
				table.insert (track.events, { tick = tick, data = s:sub (p, q + l - 1), sysex = true })
				p = q + l
			else
				local data
				if status >= 0x80 then
					running = status
					p = p + 1
				elseif not running then
					error (path .. ": data byte without status in track " .. t)
				end
				local n = ((running & 0xf0) == 0xc0 or (running & 0xf0) == 0xd0) and 1 or 2
				data = string.char (running) .. s:sub (p, p + n - 1)
				p = p + n
				table.insert (track.events, { tick = tick, data = data })
			end
		end
		if tick > m.end_tick then m.end_tick = tick end
		m.tracks[t] = track
		pos = stop
	end
	table.sort (m.tempos, function (a, b) return a.tick < b.tick end)
	return m
end

-- Every channel event of every track, in one track (format 0), at the file's
-- own division. Events keep their order within a tick (track order first), so
-- a note-off written before a note-on on the same tick stays before it.
-- Tempo and meter go into the host's tempo map, not into the region.
function smf.write_single_track (m, path)
	local all = {}
	for t, track in ipairs (m.tracks) do
		for i, e in ipairs (track.events) do
			if not e.meta then all[#all + 1] = { tick = e.tick, data = e.data, t = t, i = i } end
		end
	end
	table.sort (all, function (a, b)
		if a.tick ~= b.tick then return a.tick < b.tick end
		if a.t ~= b.t then return a.t < b.t end
		return a.i < b.i
	end)
	local out, last = {}, 0
	for _, e in ipairs (all) do
		out[#out + 1] = smf.put_vlq (e.tick - last) .. e.data
		last = e.tick
	end
	out[#out + 1] = smf.put_vlq (m.end_tick - last) .. "\255\47\0"
	local body = table.concat (out)
	local f = assert (io.open (path, "wb"))
	f:write ("MThd", string.pack (">I4 I2 I2 I2", 6, 0, 1, m.division))
	f:write ("MTrk", string.pack (">I4", #body), body)
	f:close ()
end

return smf

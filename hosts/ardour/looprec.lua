-- Real-time loop recording, shared by loop.lua and loopcheck.lua: an audio
-- track "capture" recording the instrument track's outputs, the session's
-- loop range, and the recording itself on the dummy backend (real time).
-- Ardour 7.3 writes one mono capture file per channel
-- (interchange/<session>/audiofiles/Take1_capture-1%L.wav and %R.wav) and
-- makes one region per pass of it, at sample 0, L, 2L ... of the file.

local C = require ("common")

local R = {}

-- open_pattern_session's build hook: the capture track, its two inputs fed
-- from the instrument track's outputs
function R.add_capture_track (route)
	local tl = Session:new_audio_track (2, 2, nil, 1, "capture", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, false)
	if tl:size () ~= 1 then C.fail ("cannot add an audio track") end
	local cin, pout = tl:front ():input (), route:output ()
	cin:disconnect_all (nil)
	for c = 0, 1 do
		if cin:audio (c):connect (pout:audio (c):name ()) ~= 0 then C.fail ("cannot connect the capture track's input " .. c) end
	end
end

-- The loop range [start, start + len) in samples, as a Location for the
-- session file's <Locations>; positions in superclock, rounded down.
function R.add_loop_location (xml, start, len, rate)
	local node = string.format ('<Location id="920001" name="Loop" start="a%d" end="a%d" flags="IsAutoLoop,IsHidden" locked="0" timestamp="0" cue="0"/>',
		start * C.SUPERCLOCK // rate, (start + len) * C.SUPERCLOCK // rate)
	return C.xml_append_child (xml, "Locations", "<Locations/?>", node)
end

-- After loading: the loop range must be [start, start + len).
function R.check_loop (start, len)
	local loc = Session:locations ():auto_loop_location ()
	if not loc then C.fail ("no loop range after loading") end
	local ls, le = loc:start ():samples (), loc:_end ():samples ()
	C.log (string.format ("loop range: samples %d to %d (%d)", ls, le, le - ls))
	if ls ~= start or le - ls ~= len then
		C.fail (string.format ("the loop is samples %d to %d, not %d to %d", ls, le, start, start + len))
	end
end

-- Record with the loop on until `passes` passes have been played, and stop
-- in the middle of the next one (its region is the short last one). Passes
-- are counted from the first moment the transport rolls inside the loop,
-- not from the request: rolling starts a fraction of a second later, which
-- is most of a pass when the loop is short. The transport jumping back
-- counts a pass; for a loop of up to two buffers, where the position, read
-- once a cycle, need not show the jump, the clock does (the dummy backend
-- runs in real time; a backend falling behind would stop it early). Returns the capture regions sorted by
-- where they start in the capture file, and what the roll did.
function R.record (passes, ls, le, rate)
	local cap = Session:route_by_name ("capture")
	local pout = Session:route_by_name ("pattern"):output ()
	for c = 0, 1 do
		if not cap:input ():audio (c):connected_to (pout:audio (c):name ()) then C.fail ("capture input " .. c .. " is not connected to the instrument") end
	end
	cap:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
	Session:maybe_enable_record (false)
	Session:request_play_loop (true, true)
	if not Session:transport_rolling () then Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI) end

	local t0 = ARDOUR.LuaAPI.monotonic_time ()
	local limit = (passes + 1) * (le - ls) / rate + 15
	local half = ls + (le - ls) // 2
	local seen_record, inside, wraps, last = false, false, 0, nil
	local timed_out = false
	-- samples rolled in the loop by the clock: from the first position seen inside
	local t_in, rolled_in = nil, 0
	local enough = passes * (le - ls) + (le - ls) // 2
	local by_clock = le - ls <= 2 * Session:get_block_size ()
	while true do
		ARDOUR.LuaAPI.usleep (20000)
		local pos = Session:transport_sample ()
		local now = ARDOUR.LuaAPI.monotonic_time ()
		if Session:actively_recording () then seen_record = true end
		-- the locate to the loop start is not a pass
		if not inside then
			inside = Session:transport_rolling () and pos >= ls and pos < le
			if inside then t_in, rolled_in = now, pos - ls end
		elseif pos < last then
			wraps = wraps + 1
		end
		last = pos
		if wraps >= passes and pos >= half then break end
		if by_clock and t_in and rolled_in + (now - t_in) / 1e6 * rate >= enough then break end
		if (ARDOUR.LuaAPI.monotonic_time () - t0) / 1e6 > limit then
			timed_out = true
			break
		end
	end
	local roll = {
		seconds = (ARDOUR.LuaAPI.monotonic_time () - t0) / 1e6, wraps = wraps, recording = seen_record,
		stopped_at = Session:transport_sample (), xruns = Session:get_xrun_count (), timed_out = timed_out,
	}
	C.log (string.format ("rolled %.2f s, recording: %s, loop jumps %d, transport at sample %d, xruns %d%s",
		roll.seconds, tostring (seen_record), wraps, roll.stopped_at, roll.xruns, timed_out and ", TIMED OUT" or ""))
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	local w = 0
	while (Session:transport_rolling () or Session:actively_recording ()) and w < 100 do
		ARDOUR.LuaAPI.usleep (100000)
		w = w + 1
	end
	ARDOUR.LuaAPI.usleep (500000) -- the butler writes the capture and makes the regions
	cap:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)
	Session:save_state ("", false, false, false, false, false)

	local regions = {}
	for r in cap:to_track ():playlist ():region_list ():iter () do
		local src = r:source (0):to_filesource ()
		regions[#regions + 1] = { name = r:name (), pos = r:position ():samples (), len = r:length ():samples (),
			start = r:start ():samples (), path = src:isnil () and "?" or src:path (), layer = r:layer () }
	end
	table.sort (regions, function (x, y) return x.start < y.start end)
	C.log ("capture regions: " .. #regions)
	for _, r in ipairs (regions) do
		C.log (string.format ("  %s: at %d, %d samples, from sample %d of %s (layer %d)", r.name, r.pos, r.len, r.start, r.path, r.layer))
	end
	return regions, roll
end

-- The capture files of a region's source: channel N of the track is file N.
function R.channel_files (path)
	local files = { path }
	local right = path:gsub ("%%L%.wav$", "%%R.wav")
	if right ~= path then files[2] = right end
	return files
end

return R

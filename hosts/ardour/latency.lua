-- Delay compensation: the pattern through Vexlo and then a latency-reporting
-- effect on the same MIDI track, beside an audio track that plays a
-- reference render (made without the effect) as a region.
--
-- ardour7-lua latency.lua kit=DIR pattern=NAME rate=48000 block=256 session=DIR \
--     reference=FILE.wav out=FILE.wav mute=reference|pattern|none \
--     [effect=VexloLatency] [effect_type=VST3] [param="Latency (samples)"] [value=1000] \
--     [param2=NAME value2=V] [change=V]
--
-- The first run builds the session in DIR; later runs with the same DIR load
-- it as it is. Each run exports the master once, with the named track muted:
--   mute=reference  the instrument track alone (through the effect)
--   mute=pattern    the reference track alone
--   mute=none       both
-- One export per process: a second export in the same ardour7-lua process
-- has crashed 7.3 (heap corruption) now and then.
-- effect_type: VST3 (default), LV2 or Lua; `value` is in the parameter's own
-- units as Ardour shows them (the log gives its range). With `change`, the
-- loaded session's effect is set to that value before the export: a latency
-- that changes while the session is open, which Ardour must compensate anew.

local here = debug.getinfo (1, "S").source:match ("^@(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require ("common")

local a = C.args (arg)
C.need (a, "reference", "out", "mute")
local ctx = C.pattern_args (a)
local effect = a.effect or "VexloLatency"
local etype = ARDOUR.PluginType[a.effect_type or "VST3"]
if not etype then C.log ("FAILED: effect_type is VST3, LV2 or Lua") os.exit (1) end
local param = a.param or "Latency (samples)"
local value = a.value and tonumber (a.value)
local param2, value2 = a.param2, a.value2 and tonumber (a.value2)

local ref = C.wav_info (a.reference)
if not ref then C.log ("FAILED: cannot read " .. a.reference) os.exit (1) end

C.open_pattern_session (ctx, {
	reuse = true,
	build = function (route)
		-- the effect right after the instrument
		local proc = ARDOUR.LuaAPI.new_plugin (Session, effect, etype, "")
		if proc:isnil () then C.fail ("no plug-in " .. effect .. " of type " .. (a.effect_type or "VST3")) end
		local inst = route:the_instrument ()
		if route:add_processor_by_index (proc, C.user_index (route, inst) + 1, nil, true) ~= 0 then C.fail ("cannot insert " .. effect) end
		C.check_after (route, inst, proc)
		if value then C.set_param (proc, param, value) end
		if param2 and value2 then C.set_param (proc, param2, value2) end
		-- the reference render, on its own audio track
		local tl = Session:new_audio_track (ref.channels, 2, nil, 1, "reference", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, false)
		if tl:size () ~= 1 then C.fail ("cannot add an audio track") end
	end,
	edit = function (xml)
		-- the reference begins where the render does: the pattern's start
		return C.add_audio_region (xml, "reference", a.reference, ref.channels, ref.frames, ctx.rate, C.bar_sample (ctx),
			{ source = 910001, whole = 910101, region = 910102 })
	end,
})

-- A mute is carried out by the process thread, later: wait until it holds.
local function set_mute (route, on)
	route:mute_control ():set_value (on and 1 or 0, PBD.GroupControlDisposition.NoGroup)
	for _ = 1, 100 do
		if route:muted () == on then return end
		ARDOUR.LuaAPI.usleep (10000)
	end
	C.fail ("mute of " .. route:name () .. " did not take")
end

C.step (function ()
	local route = Session:route_by_name ("pattern")
	local inst = route:the_instrument ()
	local proc
	for _, p in ipairs (C.processors (route)) do
		if not p:to_insert ():isnil () and not p:sameinstance (inst) then proc = p end
	end
	if not proc then C.fail ("the effect is gone after loading") end
	C.check_after (route, inst, proc)
	C.log (string.format ("after loading: %s = %s", param, tostring (C.get_param (proc, param))))
	if a.change then
		C.set_param (proc, param, tonumber (a.change))
		C.log (string.format ("changed: %s = %s", param, tostring (C.get_param (proc, param))))
		-- the plug-in tells the host from its message thread, within 20 ms
		ARDOUR.LuaAPI.usleep (500000)
	end
	ARDOUR.LuaAPI.usleep (200000) -- let a latency change reach the engine
	for _, p in ipairs (C.processors (route)) do
		if not p:to_insert ():isnil () then
			C.log (string.format ("  %-24s signal latency %d", p:display_name (), p:signal_latency ()))
		end
	end
	local refr = Session:route_by_name ("reference")
	C.log (string.format ("pattern track: signal latency %d, playback latency %d; reference track: signal %d, playback %d; session worst route latency %d, worst output latency %d",
		route:signal_latency (), route:playback_latency (false), refr:signal_latency (), refr:playback_latency (false),
		Session:worst_route_latency (), Session:worst_output_latency ()))
	for r in refr:to_track ():playlist ():region_list ():iter () do
		C.log (string.format ("reference region %s at sample %d, %d samples", r:name (), r:position ():samples (), r:length ():samples ()))
	end
	if a.mute ~= "none" then
		local m = Session:route_by_name (a.mute)
		if m:isnil () then C.fail ("mute= is reference, pattern or none") end
		set_mute (m, true)
	end
	C.export_pattern (ctx, a.out)
end)
C.finish ()

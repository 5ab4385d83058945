-- Live MIDI through Ardour on the JACK backend: a MIDI track with Vexlo on
-- it, its input monitored, so that what reaches its MIDI input from another
-- JACK client is played at once. The script prints "ready" with the ports to
-- connect, then keeps the session running until the file `done` appears or
-- `seconds` pass; vexlo-kit live plays and records meanwhile.
--
-- ardour7-lua live.lua session=DIR rate=48000 done=FILE [seconds=120]
--     [resampler=17]   Ardour's port-resampler-quality (0: none)
--     [plugin_type=VST3]   or LV2

local here = debug.getinfo (1, "S").source:match ("^@(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require ("common")

local a = C.args (arg)
C.need (a, "session", "rate", "done")
local rate = tonumber (a.rate)
local seconds = tonumber (a.seconds or "120")

if a.resampler then
	ARDOUR.config ():set_port_resampler_quality (tonumber (a.resampler))
end

-- The client is named "ardour"; the server is the one JACK_DEFAULT_SERVER names.
if not AudioEngine:set_backend ("JACK", "ardour", "") then
	C.log ("FAILED: no JACK backend")
	os.exit (2)
end

if not create_session (a.session, "live", rate) then
	C.log ("FAILED: cannot create a session in " .. a.session .. " (is a JACK server running at " .. rate .. " Hz?)")
	os.exit (2)
end

C.step (function ()
	local pi = C.instrument ("Vexlo", a.plugin_type or "VST3")
	local tl = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1), ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2),
		true, pi, nil, nil, 1, "Vexlo", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
	if tl:size () ~= 1 then C.fail ("cannot add a MIDI track") end
	local track = tl:front ():to_track ()
	track:monitoring_control ():set_value (ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
	-- port names hold spaces: one a line
	local out = Session:master_out ():output ()
	C.log ("port midi_in " .. track:input ():nth (0):name ())
	C.log ("port out_1 " .. out:nth (0):name ())
	C.log ("port out_2 " .. out:nth (1):name ())
	C.log ("ready: period " .. Session:get_block_size () .. ", port-resampler-quality " .. ARDOUR.config ():get_port_resampler_quality ())
end)

local waited = 0
while waited < seconds * 10 do
	local f = io.open (a.done)
	if f then
		f:close ()
		break
	end
	ARDOUR.LuaAPI.usleep (100000)
	waited = waited + 1
end

C.finish (0)

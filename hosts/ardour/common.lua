-- Shared helpers for the Lua scripts that ardour7-lua runs (Ardour 7.3).
-- Loaded with `dofile`, after the script has put this folder on package.path.

local smf = require ("smf")

local M = {}

M.SUPERCLOCK = 282240000 -- Ardour 7 superclock ticks per second
M.PPQN = 1920            -- Ardour's ticks per beat (Temporal.ticks_per_beat)

-- key=value arguments after the script name
function M.args (argv)
	local a = {}
	for _, kv in ipairs (argv) do
		local k, v = kv:match ("^([%w_]+)=(.*)$")
		if not k then error ("argument is not key=value: " .. kv) end
		a[k] = v
	end
	return a
end

function M.need (a, ...)
	for _, k in ipairs ({ ... }) do
		if not a[k] or a[k] == "" then error ("missing argument " .. k .. "=") end
	end
end

function M.read_file (path)
	local f = assert (io.open (path, "rb"))
	local s = f:read ("a")
	f:close ()
	return s
end

function M.write_file (path, s)
	local f = assert (io.open (path, "wb"))
	f:write (s)
	f:close ()
end

function M.log (...)
	local t = {}
	for i, v in ipairs ({ ... }) do t[i] = tostring (v) end
	print ("[vexlo-ardour] " .. table.concat (t, " "))
	io.stdout:flush ()
end

-- The dummy backend must be chosen and its buffer size set before a session
-- is created or loaded; create_session/load_session then set the rate and start it.
function M.engine (block)
	-- choosing the backend again while it runs crashes 7.3: only the first time
	if AudioEngine:current_backend_name () ~= "Dummy" then
		if not AudioEngine:set_backend ("None (Dummy)", "", "") then error ("no dummy backend") end
	end
	if AudioEngine:set_buffer_size (block) ~= 0 then
		error ("the dummy backend refused a buffer of " .. block .. " samples (it takes 1 to 8192)")
	end
end

-- Lua must hold no reference to a route, region or plug-in of the session
-- when it closes: one collected afterwards crashes ardour7-lua (7.3).
function M.close ()
	collectgarbage ()
	collectgarbage ()
	close_session ()
	collectgarbage ()
end

-- End the script: close the session, leave without running Lua's
-- collector over what is left (see export_master).
function M.finish (status)
	if Session then M.close () end
	io.stdout:flush ()
	os.exit (status or 0, false)
end

function M.find_plugin (name, ptype)
	for p in ARDOUR.LuaAPI.list_plugins ():iter () do
		if p.name == name and p.type == ptype then return p end
	end
	return nil
end

-- The instrument as Ardour lists it: VST3 from its plug-in cache (which ardour-vst3-scanner
-- writes), LV2 from the bundles on LV2_PATH.
function M.instrument (name, ptype)
	local t = ARDOUR.PluginType[ptype]
	if ptype ~= "VST3" and ptype ~= "LV2" then M.fail ("plugin_type is VST3 or LV2, not " .. tostring (ptype)) end
	local pi = M.find_plugin (name, t)
	if not pi and ptype == "VST3" then M.fail ("VST3 plug-in " .. name .. " is not in Ardour's plug-in cache (run ardour-vst3-scanner on it)") end
	if not pi then M.fail ("LV2 plug-in " .. name .. " is not on LV2_PATH") end
	M.log ("instrument " .. name .. ", " .. ptype .. ": " .. pi.unique_id)
	return pi
end

function M.processors (route)
	local list, i = {}, 0
	while true do
		local p = route:nth_processor (i)
		if p:isnil () then break end
		list[#list + 1] = p
		i = i + 1
	end
	return list
end

-- An export format (32-bit float WAV at the session rate, no dither, no
-- normalising, no broadcast chunk) and a preset using it, in Ardour's user
-- config; SimpleExport finds presets only there and in the system folder.
M.FORMAT_ID = "7c1d5a40-5e0b-4a57-9d0e-5f3f2b8e0a11"
M.PRESET_ID = "2f6b9d3e-8c41-4f0a-a7f2-0d9c4e7b6a21"

function M.install_export_preset ()
	local dir = ARDOUR.LuaAPI.build_filename (ARDOUR.user_config_directory (-1), "export")
	os.execute ("mkdir -p '" .. dir .. "'")
	M.write_file (dir .. "/vexlo-f32.format", [[
<?xml version="1.0" encoding="UTF-8"?>
<ExportFormatSpecification name="Vexlo WAV float" id="]] .. M.FORMAT_ID .. [[" with-cue="false" with-toc="false" with-mp4chaps="false" command="" analyse="false" soundcloud-upload="false">
  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>
  <SampleRate rate="1"/>
  <SRCQuality quality="SRC_SincBest"/>
  <EncodingOptions>
    <Option name="sample-format" value="SF_Float"/>
    <Option name="dithering" value="D_None"/>
    <Option name="tag-metadata" value="false"/>
    <Option name="tag-support" value="false"/>
    <Option name="broadcast-info" value="false"/>
  </EncodingOptions>
  <Processing>
    <Normalize enabled="false" loudness="no" dbfs="0" lufs="-23" dbtp="-1"/>
    <Silence>
      <Start><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></Start>
      <End><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></End>
    </Silence>
  </Processing>
</ExportFormatSpecification>
]])
	M.write_file (dir .. "/vexlo-f32.preset", [[
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="]] .. M.PRESET_ID .. [[" name="Vexlo WAV float">
  <ExportFormat id="]] .. M.FORMAT_ID .. [["/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
]])
end

-- Offline (freewheeling) export of the master bus, [start, start + length)
-- in samples, to FOLDER/NAME.wav. Returns the path, or nil and a reason.
-- A SimpleExport runs one export (a second one writes an empty file), and
-- 7.3 aborts ("double free") when Lua collects one: each is kept for good,
-- and scripts end with M.finish, which exits without closing the Lua state.
local exporters = {}
function M.export_master (folder, name, start, length)
	local e = Session:simple_export ()
	exporters[#exporters + 1] = e
	if not e:set_preset (M.PRESET_ID) then return nil, "export preset not found" end
	e:set_folder (folder)
	e:set_name (name)
	e:set_range (start, start + length)
	if not e:check_outputs () then return nil, "master bus has no outputs to export" end
	if not e:run_export () then return nil, "export failed or was aborted" end
	return folder .. "/" .. name .. ".wav"
end

-- Frames and channels of a WAV file (RIFF, fmt and data chunks), read
-- from the file itself: ardour7-lua may abort in teardown after a good export.
function M.wav_info (path)
	local f = io.open (path, "rb")
	if not f then return nil end
	local s = f:read (1 << 20)
	local size = f:seek ("end")
	f:close ()
	if not s or s:sub (1, 4) ~= "RIFF" or s:sub (9, 12) ~= "WAVE" then return nil end
	local pos, ch, bits, rate = 13, nil, nil, nil
	while pos + 8 <= #s do
		local id, len = s:sub (pos, pos + 3), string.unpack ("<I4", s, pos + 4)
		if id == "fmt " then
			local _, c, r, _, _, b = string.unpack ("<I2 I2 I4 I4 I2 I2", s, pos + 8)
			ch, rate, bits = c, r, b
		elseif id == "data" then
			local bytes = math.min (len, size - (pos + 7))
			return { channels = ch, rate = rate, bits = bits, frames = bytes // (ch * bits // 8) }
		end
		pos = pos + 8 + len + (len % 2)
	end
	return nil
end

-- How a kit's manifest says to render a pattern: its MIDI file, the bar to
-- begin at and the least length. Read with patterns, not a JSON parser:
-- the manifest gives each pattern's "name" before its "file" and "render".
function M.kit_pattern (kit, name)
	local j = M.read_file (kit .. "/manifest.json")
	local s = j:find ('"name"%s*:%s*"' .. name:gsub ("%p", "%%%0") .. '"')
	if not s then error ("manifest has no pattern " .. name) end
	local rest = j:sub (s)
	local nxt = rest:find ('"name"%s*:', 2)
	if nxt then rest = rest:sub (1, nxt - 1) end
	local file = rest:match ('"file"%s*:%s*"([^"]+)"')
	local bar = rest:match ('"from"%s*:%s*"bar (%d+)"')
	local secs = rest:match ('"at_least_seconds"%s*:%s*([%d.]+)')
	if not (file and bar and secs) then error ("manifest: pattern " .. name .. " lacks file, render.from or render.at_least_seconds") end
	return { midi = kit .. "/" .. file, from_bar = bar, seconds = secs }
end

---------------------------------------------------------------------------
-- Session file editing. The 7.3 Lua bindings can create neither a MIDI
-- source from a file nor a region from a source, and their tempo map API
-- moves a tempo change to the nearest whole beat; so these go into the
-- saved session file, which is then loaded again.

local function xml_escape (s)
	return (s:gsub ("&", "&amp;"):gsub ("<", "&lt;"):gsub (">", "&gt;"):gsub ('"', "&quot;"))
end
M.xml_escape = xml_escape

-- Insert `node` as the last child of the first element matching `open_pat`
-- (a Lua pattern for its start tag), which may be self-closing.
function M.xml_append_child (xml, tag, open_pat, node)
	local s, e = xml:find (open_pat)
	if not s then error ("session file has no element " .. open_pat) end
	local start_tag = xml:sub (s, e)
	if start_tag:sub (-2) == "/>" then
		local open = start_tag:sub (1, -3) .. ">"
		return xml:sub (1, s - 1) .. open .. "\n" .. node .. "\n</" .. tag .. ">" .. xml:sub (e + 1)
	end
	local cs = xml:find ("</" .. tag .. ">", e + 1, true)
	if not cs then error ("session file: unclosed " .. tag) end
	return xml:sub (1, cs - 1) .. node .. "\n" .. xml:sub (cs)
end

-- The file's tempo map as a <TempoMap> node: every tempo at its exact tick
-- (off the beat too), its tempo in beats per minute from the file's
-- microseconds per quarter, its superclock position summed exactly.
-- A tick that is not a whole Ardour tick (1920 per quarter) is rounded.
function M.tempo_map_xml (m)
	local D = m.division
	local num, den = 4, 4
	if m.timesigs[1] then num, den = m.timesigs[1].num, m.timesigs[1].den end
	local quarters_per_bar_beat = 4 / den
	local t = { '<TempoMap superclocks-per-second="' .. M.SUPERCLOCK .. '">', "<Tempos>" }
	local sc_num, prev_tick, prev_uspq = 0, 0, nil -- sc_num / (1e6 * D) superclocks
	local tempos = m.tempos
	if #tempos == 0 or tempos[1].tick ~= 0 then
		table.insert (tempos, 1, { tick = 0, uspq = 500000 }) -- the SMF default, 120 bpm
	end
	local points = {}
	for _, tp in ipairs (tempos) do
		if prev_uspq then sc_num = sc_num + (tp.tick - prev_tick) * prev_uspq * M.SUPERCLOCK end
		prev_tick, prev_uspq = tp.tick, tp.uspq
		local sclock = (sc_num + (1000000 * D) // 2) // (1000000 * D)
		local aticks = (tp.tick * M.PPQN + D // 2) // D
		local q, qt = aticks // M.PPQN, aticks % M.PPQN
		-- BBT: beats of the meter's note value
		local beat_ticks = math.floor (M.PPQN * quarters_per_bar_beat + 0.5)
		local nbeats, bt = aticks // beat_ticks, aticks % beat_ticks
		local bbt = string.format ("%d|%d|%d", nbeats // num + 1, nbeats % num + 1, bt)
		local bpm = string.format ("%.17g", 60000000 / tp.uspq)
		t[#t + 1] = string.format ('<Tempo npm="%s" enpm="%s" note-type="4" type="Tempo::Constant" active="1" locked-to-meter="0" continuing="0" sclock="%d" quarters="%d:%d" bbt="%s" omega="0"/>',
			bpm, bpm, sclock, q, qt, bbt)
		points[#points + 1] = { tick = tp.tick, sclock = sclock, exact_num = sc_num, uspq = tp.uspq }
	end
	t[#t + 1] = "</Tempos>"
	t[#t + 1] = "<Meters>"
	t[#t + 1] = string.format ('<Meter note-value="%d" divisions-per-bar="%d" sclock="0" quarters="0:0" bbt="1|1|0"/>', den, num)
	t[#t + 1] = "</Meters>"
	t[#t + 1] = "<MusicTimes/>"
	t[#t + 1] = "</TempoMap>"
	return table.concat (t, "\n"), points
end

function M.replace_tempo_map (xml, node)
	local s = xml:find ("<TempoMap", 1, true)
	local _, e = xml:find ("</TempoMap>", 1, true)
	if not s or not e then error ("session file has no TempoMap") end
	return xml:sub (1, s - 1) .. node .. xml:sub (e + 1)
end

-- Ardour 7 time strings: "b<ticks>" in beat time, "a<superclock>" in audio time;
-- a length is "<distance>@<position>".

local REGION_FLAGS = 'muted="0" opaque="1" locked="0" video-locked="0" automatic="0" import="0" external="0" sync-marked="0" left-of-split="0" right-of-split="0" hidden="0" position-locked="0" valid-transients="0" stretch="1" shift="1" layering-index="0" tags="" contents="0"'

-- A MIDI source (an SMF in the session's midifiles folder) and a whole-file
-- region of it at the start of the timeline, in beat time; `len_ticks` in
-- Ardour ticks. Returns the edited session text.
function M.add_midi_region (xml, playlist_name, file_name, len_ticks, ids)
	local src = string.format ('<Source name="%s" type="midi" flags="" id="%d" natural-position="b0" origin=""/>',
		xml_escape (file_name), ids.source)
	local function region (id, whole)
		return string.format ('<Region name="%s" %s whole-file="%d" start="b0" length="b%d@b0" sync-position="b0" ancestral-start="b0" ancestral-length="b0@b0" id="%d" type="midi" first-edit="nothing" layer="0" source-0="%d" master-source-0="%d"/>',
			xml_escape ((file_name:gsub ("%.mid$", ""))), REGION_FLAGS, whole and 1 or 0, len_ticks, id, ids.source, ids.source)
	end
	xml = M.xml_append_child (xml, "Sources", "<Sources/?>", src)
	xml = M.xml_append_child (xml, "Regions", "<Regions/?>", region (ids.whole, true))
	local pat = '<Playlist id="%d+" name="' .. playlist_name:gsub ("%p", "%%%0") .. '" type="midi"[^>]*>'
	xml = M.xml_append_child (xml, "Playlist", pat, region (ids.region, false))
	return xml
end

-- An audio file already on disk (any path) as a region at `pos_samples` on an
-- audio track's playlist, one source per channel; region fades off so that
-- the file's first and last samples are played as they are.
function M.add_audio_region (xml, playlist_name, path, channels, frames, rate, pos_samples, ids)
	local sc_len = frames * M.SUPERCLOCK // rate
	local sc_pos = pos_samples * M.SUPERCLOCK // rate
	local srcs, refs = {}, {}
	for c = 0, channels - 1 do
		local id = ids.source + c
		srcs[#srcs + 1] = string.format ('<Source name="%s" type="audio" flags="" id="%d" natural-position="a0" channel="%d" origin="%s" gain="1"/>',
			xml_escape (path), id, c, xml_escape (path))
		refs[#refs + 1] = string.format ('source-%d="%d" master-source-%d="%d"', c, id, c, id)
	end
	local base = xml_escape ((path:match ("([^/]+)$") or path):gsub ("%.%w+$", ""))
	local function region (id, whole, pos)
		return string.format ('<Region name="%s" %s whole-file="%d" start="a0" length="a%d@a%d" sync-position="a0" ancestral-start="a0" ancestral-length="a0@a0" envelope-active="0" default-fade-in="0" default-fade-out="0" fade-in-active="0" fade-out-active="0" scale-amplitude="1" id="%d" type="audio" first-edit="nothing" layer="0" %s channels="%d"/>',
			base, REGION_FLAGS, whole and 1 or 0, sc_len, pos, id, table.concat (refs, " "), channels)
	end
	for _, s in ipairs (srcs) do xml = M.xml_append_child (xml, "Sources", "<Sources/?>", s) end
	xml = M.xml_append_child (xml, "Regions", "<Regions/?>", region (ids.whole, true, 0))
	local pat = '<Playlist id="%d+" name="' .. playlist_name:gsub ("%p", "%%%0") .. '" type="audio"[^>]*>'
	xml = M.xml_append_child (xml, "Playlist", pat, region (ids.region, false, sc_pos))
	return xml
end

-- A MIDI file as Ardour keeps one: one track of channel events at the
-- file's own division; returns the parsed file and the region length in
-- Ardour ticks (the file's end, rounded up).
function M.prepare_midi (src, dst)
	local m = smf.read (src)
	os.execute ("mkdir -p '" .. dst:match ("^(.*)/[^/]*$") .. "'")
	smf.write_single_track (m, dst)
	local len = (m.end_tick * M.PPQN + m.division - 1) // m.division
	return m, len
end

---------------------------------------------------------------------------
-- The pattern session: what render.lua, latency.lua and loop.lua share.

function M.fail (msg) error (msg, 0) end

-- Run f; on failure log, close the session (f's locals are gone by then) and exit 1.
function M.step (f)
	local ok, err = pcall (f)
	if not ok then
		M.log ("FAILED: " .. tostring (err))
		M.finish (1)
	end
end

-- Arguments: kit=DIR pattern=NAME (or midi=FILE seconds=S [from_bar=N]),
-- rate=, block=, session=DIR, [plugin=Vexlo].
function M.pattern_args (a)
	if a.kit then
		M.need (a, "pattern")
		local r = M.kit_pattern (a.kit, a.pattern)
		a.midi = a.midi or r.midi
		a.seconds = a.seconds or r.seconds
		a.from_bar = a.from_bar or r.from_bar
	end
	M.need (a, "midi", "rate", "block", "seconds", "session")
	local ctx = {
		rate = tonumber (a.rate), block = tonumber (a.block), seconds = tonumber (a.seconds),
		from_bar = tonumber (a.from_bar or "1"), plugin = a.plugin or "Vexlo", plugin_type = a.plugin_type or "VST3",
		dir = a.session, midi = a.midi,
	}
	-- the snapshot is named after the folder: Ardour keeps the session's own
	-- files in interchange/<folder name>/ and refuses a second folder there
	ctx.name = ctx.dir:match ("([^/]+)/*$")
	return ctx
end

-- 1. a new session at ctx.rate with the dummy backend at ctx.block; a MIDI
--    track "pattern" with the plug-in as its instrument (and whatever
--    hooks.build adds); saved and closed;
-- 2. the pattern as the track's region and the file's tempo map written into
--    the session file (and whatever hooks.edit writes);
-- 3. the session loaded again, checked: rate, block size, one region with
--    notes, every tempo change on the sample the file puts it.
function M.open_pattern_session (ctx, hooks)
	hooks = hooks or {}
	local state = ctx.dir .. "/" .. ctx.name .. ".ardour"
	if hooks.reuse and io.open (state) then
		-- made by an earlier run: load it as it is
		M.step (function ()
			local m = M.smf.read (ctx.midi)
			ctx.smf, ctx.points = m, select (2, M.tempo_map_xml (m))
		end)
		M.engine (ctx.block)
		if not load_session (ctx.dir, ctx.name) then
			M.log ("FAILED: cannot load " .. state)
			os.exit (1)
		end
		M.step (function () M.check_pattern_session (ctx) end)
		return
	end
	M.engine (ctx.block)
	if not create_session (ctx.dir, ctx.name, ctx.rate) then
		M.log ("FAILED: cannot create a session in " .. ctx.dir)
		os.exit (1)
	end
	M.step (function ()
		local pi = M.instrument (ctx.plugin, ctx.plugin_type)
		-- strict I/O: the track's outputs are the instrument's two audio channels
		local tl = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1), ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2),
			true, pi, nil, nil, 1, "pattern", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
		if tl:size () ~= 1 then M.fail ("cannot add a MIDI track") end
		if hooks.build then hooks.build (tl:front ()) end
		M.connect_tracks_to_master ()
	end)
	Session:save_state ("", false, false, false, false, false)
	M.close ()

	M.step (function ()
		local m, len_ticks = M.prepare_midi (ctx.midi, ctx.dir .. "/interchange/" .. ctx.name .. "/midifiles/pattern.mid")
		local xml = M.read_file (state)
		local tmap, points = M.tempo_map_xml (m)
		xml = M.replace_tempo_map (xml, tmap)
		xml = M.add_midi_region (xml, "pattern", "pattern.mid", len_ticks, { source = 900001, whole = 900002, region = 900003 })
		ctx.smf, ctx.points = m, points
		if hooks.edit then xml = hooks.edit (xml) end
		M.write_file (state, xml)
	end)

	M.install_export_preset ()
	M.engine (ctx.block)
	if not load_session (ctx.dir, ctx.name) then
		M.log ("FAILED: cannot load the edited session " .. state)
		os.exit (1)
	end
	M.step (function () M.check_pattern_session (ctx) end)
end

-- Ardour connects a new track's outputs to the master bus from a thread of its own, so a
-- session saved at once could keep a track connected to nothing, which then exports silence
-- in every later run. Each track's audio outputs are connected here, in order, to the master
-- bus's inputs; with check, only whether they are.
function M.connect_tracks_to_master (check)
	local master = Session:master_out ():input ()
	local inputs = master:n_ports ():n_audio ()
	for r in Session:get_routes ():iter () do
		if not r:to_track ():isnil () then
			local out = r:output ()
			for c = 0, out:n_ports ():n_audio () - 1 do
				local port, target = out:audio (c), master:audio (c % inputs):name ()
				if not check and not port:connected_to (target) then port:connect (target) end
				if not port:connected_to (target) then M.fail (port:name () .. " is not connected to " .. target) end
			end
		end
	end
end

function M.check_pattern_session (ctx)
	M.connect_tracks_to_master (true)
	if Session:get_block_size () ~= ctx.block then M.fail ("block size is " .. Session:get_block_size () .. ", not " .. ctx.block) end
	if Session:nominal_sample_rate () ~= ctx.rate then M.fail ("session rate is " .. Session:nominal_sample_rate ()) end
	local pl = Session:route_by_name ("pattern"):to_track ():playlist ()
	if pl:n_regions () ~= 1 then M.fail ("the MIDI track has " .. pl:n_regions () .. " regions, not 1") end
	local region
	for r in pl:region_list ():iter () do region = r end
	local notes = 0
	for _ in ARDOUR.LuaAPI.note_list (region:to_midiregion ():model ()):iter () do notes = notes + 1 end
	if notes == 0 then M.fail ("the region has no notes: Ardour did not read " .. ctx.midi) end
	M.log ("region", region:name (), "notes", notes, "length", region:length ():str ())

	local m = ctx.smf
	local tm = Temporal.TempoMap.read ()
	local worst = 0
	for _, p in ipairs (ctx.points) do
		local at = Temporal.timepos_t.from_ticks ((p.tick * M.PPQN + m.division // 2) // m.division)
		local want = p.exact_num / (1e6 * m.division * M.SUPERCLOCK) * ctx.rate
		local got = tm:sample_at (at)
		if math.abs (got - want) >= 0.5 then
			M.log (string.format ("tempo change at tick %d: Ardour puts it on sample %d, the file on %.3f", p.tick, got, want))
		end
		worst = math.max (worst, math.abs (got - want))
	end
	M.log ("tempo changes", #ctx.points, "largest distance from the file's time (samples)", string.format ("%.3f", worst))
	if worst >= 0.5 then M.fail ("the tempo map is not the file's") end

	-- the render's range: from the bar, by Ardour's own tempo map; the length rounded up
	local quarters_per_bar = 4
	if m.timesigs[1] then quarters_per_bar = m.timesigs[1].num * 4 / m.timesigs[1].den end
	ctx.start = Temporal.timepos_t.from_ticks (math.floor ((ctx.from_bar - 1) * quarters_per_bar * M.PPQN + 0.5)):samples ()
	ctx.length = math.ceil (ctx.seconds * ctx.rate - 1e-9)
end

-- Export the master bus over the pattern's range to OUT (a .wav path) and
-- read the file back. Logs the line run.sh looks for.
function M.export_pattern (ctx, out)
	local out_dir, out_base = out:match ("^(.*)/([^/]+)%.wav$")
	if not out_dir then M.fail ("out= must be a path ending in .wav") end
	local t1 = ARDOUR.LuaAPI.monotonic_time ()
	local path, why = M.export_master (out_dir, out_base, ctx.start, ctx.length)
	local t2 = ARDOUR.LuaAPI.monotonic_time ()
	if not path then M.fail (why) end
	local w = M.wav_info (path)
	if not w or w.frames ~= ctx.length then M.fail ("exported file " .. path .. " is not " .. ctx.length .. " frames") end
	-- Under CPU load 7.3 now and then exports silence (with Ardour's own
	-- synth on the track too): such a file is reported, not passed on
	local first = M.wav_first_nonzero (path)
	if not first then M.fail ("the export is silent: " .. path) end
	M.log (string.format ("exported %s: %d frames from sample %d, %d ch, %d bit, %d Hz, first non-zero frame %d; export %.2f s",
		path, w.frames, ctx.start, w.channels, w.bits, w.rate, first, (t2 - t1) / 1e6))
	return path
end

-- The first frame (from 0) of a 32-bit float WAV with a non-zero sample, or
-- nil; read a megabyte at a time, so that a long file costs little unless silent.
function M.wav_first_nonzero (path)
	local w = M.wav_info (path)
	if not w or w.bits ~= 32 then return nil end
	local f = assert (io.open (path, "rb"))
	local s = f:read (1 << 16)
	local data = s:find ("data", 13, true)
	f:seek ("set", data + 7)
	local frame_bytes, n = 4 * w.channels, 0
	while true do
		local chunk = f:read (1 << 20)
		if not chunk then break end
		local p = 1
		while p + 3 <= #chunk do
			if string.unpack ("<f", chunk, p) ~= 0 then
				f:close ()
				return (n + p - 1) // frame_bytes
			end
			p = p + 4
		end
		n = n + #chunk
	end
	f:close ()
	return nil
end

-- The sample where bar ctx.from_bar begins, from the file's tempo map, as
-- Ardour places it (superclock, then samples rounded down).
function M.bar_sample (ctx)
	local m = ctx.smf
	local quarters_per_bar = 4
	if m.timesigs[1] then quarters_per_bar = m.timesigs[1].num * 4 / m.timesigs[1].den end
	local tick = math.floor ((ctx.from_bar - 1) * quarters_per_bar * m.division + 0.5)
	local sc_num, prev_tick, uspq = 0, 0, 500000
	for _, tp in ipairs (m.tempos) do
		if tp.tick >= tick then break end
		sc_num = sc_num + (tp.tick - prev_tick) * uspq * M.SUPERCLOCK
		prev_tick, uspq = tp.tick, tp.uspq
	end
	sc_num = sc_num + (tick - prev_tick) * uspq * M.SUPERCLOCK
	local sc = sc_num // (1000000 * m.division)
	return sc * ctx.rate // M.SUPERCLOCK
end

-- Plug-in parameters by their label, as the n-th parameter that
-- ARDOUR.LuaAPI.set_processor_param and get_processor_param take.
local function param_number (proc, label)
	local plug = proc:to_insert ():plugin (0)
	local labels = {}
	for n = 0, plug:parameter_count () - 1 do
		local id, refs = plug:nth_parameter (n, false)
		if type (refs) == "table" and refs[2] then
			local l = plug:parameter_label (id)
			if l == label then
				local _, d = plug:get_parameter_descriptor (id, ARDOUR.ParameterDescriptor ())
				return n, d[2]
			end
			labels[#labels + 1] = l
		end
	end
	M.fail ("plug-in " .. proc:display_name () .. " has no parameter '" .. label .. "'; it has: " .. table.concat (labels, ", "))
end

function M.set_param (proc, label, value)
	local n, d = param_number (proc, label)
	M.log (string.format ("%s: '%s' is parameter %d, from %g to %g (default %g); setting %g",
		proc:display_name (), label, n, d.lower, d.upper, d.normal, value))
	if not ARDOUR.LuaAPI.set_processor_param (proc, n, value) then M.fail ("cannot set " .. label) end
	local got = M.get_param (proc, label)
	if math.abs (got - value) > 1e-6 * math.max (1, math.abs (value)) then
		M.fail (string.format ("%s reads back as %g after setting %g", label, got, value))
	end
end

function M.get_param (proc, label)
	local n = param_number (proc, label)
	local v, refs = ARDOUR.LuaAPI.get_processor_param (proc, n, false)
	if type (refs) == "table" and refs[3] == false then M.fail ("cannot read " .. label) end
	return v
end

-- Where a processor is among those a user sees (add_processor_by_index counts those).
function M.user_index (route, proc)
	local i = 0
	for _, p in ipairs (M.processors (route)) do
		if p:sameinstance (proc) then return i end
		if p:display_to_user () then i = i + 1 end
	end
	M.fail ("processor not on route " .. route:name ())
end

function M.check_after (route, first, second)
	local order, fi, si = {}, nil, nil
	for k, p in ipairs (M.processors (route)) do
		order[#order + 1] = p:display_name ()
		if p:sameinstance (first) then fi = k end
		if p:sameinstance (second) then si = k end
	end
	M.log ("processors of " .. route:name () .. ": " .. table.concat (order, ", "))
	if not (fi and si and si == fi + 1) then
		M.fail (second:display_name () .. " is not right after " .. first:display_name ())
	end
end

-- Every sample of a WAV (PCM 16/24/32 or float 32), interleaved, as numbers.
function M.wav_samples (path)
	local s = M.read_file (path)
	local pos, fmt, ch, bits = 13, nil, nil, nil
	while pos + 8 <= #s do
		local id, len = s:sub (pos, pos + 3), string.unpack ("<I4", s, pos + 4)
		if id == "fmt " then
			fmt, ch = string.unpack ("<I2 I2", s, pos + 8)
			bits = string.unpack ("<I2", s, pos + 22)
			if fmt == 0xfffe then fmt = string.unpack ("<I2", s, pos + 32) end
		elseif id == "data" then
			local out, n = {}, 0
			local stop = math.min (pos + 8 + len, #s + 1)
			local p = pos + 8
			local f, scale
			if fmt == 3 and bits == 32 then f, scale = "<f", 1
			elseif fmt == 1 and bits == 16 then f, scale = "<i2", 1 / 32768
			elseif fmt == 1 and bits == 24 then f, scale = "<i3", 1 / 8388608
			elseif fmt == 1 and bits == 32 then f, scale = "<i4", 1 / 2147483648
			else M.fail (path .. ": WAV format " .. tostring (fmt) .. "/" .. tostring (bits) .. " not read here") end
			local step = bits // 8
			while p + step <= stop do
				n = n + 1
				out[n] = string.unpack (f, s, p) * scale
				p = p + step
			end
			return out, ch
		end
		pos = pos + 8 + len + (len % 2)
	end
	M.fail (path .. ": no data chunk")
end

-- chans[c][i]: channel c, frame i (from 1); 32-bit float WAV
function M.write_wav_float (path, chans, rate)
	local nch, n = #chans, #chans[1]
	local parts = {}
	for i = 1, n do
		for c = 1, nch do parts[#parts + 1] = string.pack ("<f", chans[c][i]) end
	end
	local data = table.concat (parts)
	local f = assert (io.open (path, "wb"))
	f:write ("RIFF", string.pack ("<I4", 36 + #data), "WAVE")
	f:write ("fmt ", string.pack ("<I4 I2 I2 I4 I4 I2 I2", 16, 3, nch, rate, rate * nch * 4, nch * 4, 32))
	f:write ("data", string.pack ("<I4", #data), data)
	f:close ()
end

-- First non-zero frame (0-based) of each file and how many samples differ.
function M.wav_compare (pa, pb)
	local a, ca = M.wav_samples (pa)
	local b, cb = M.wav_samples (pb)
	local r = { differ = 0, samples = math.max (#a, #b) }
	for i = 1, r.samples do
		local x, y = a[i] or 0, b[i] or 0
		if x ~= 0 and not r.first_a then r.first_a = (i - 1) // ca end
		if y ~= 0 and not r.first_b then r.first_b = (i - 1) // cb end
		if math.abs (x - y) > 1e-6 then r.differ = r.differ + 1 end
	end
	return r
end

M.smf = smf
return M

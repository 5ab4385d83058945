-- Render one MIDI pattern through Vexlo in a headless Ardour 7.3 session.
--
-- ardour7-lua render.lua kit=DIR pattern=NAME out=FILE.wav rate=48000 \
--     block=256 session=DIR [plugin=Vexlo] [plugin_type=VST3|LV2]
-- or, without a kit: midi=FILE seconds=10.4 [from_bar=1] instead of kit= pattern=
--
-- A new session at `rate` with a MIDI track whose instrument is the plug-in,
-- the pattern and its tempo map (see common.lua), then the master bus
-- exported offline from `from_bar` for `seconds` (rounded up to a whole
-- sample) as 32-bit float WAV.

local here = debug.getinfo (1, "S").source:match ("^@(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require ("common")

local a = C.args (arg)
C.need (a, "out")
local ctx = C.pattern_args (a)
local t0 = ARDOUR.LuaAPI.monotonic_time ()
C.open_pattern_session (ctx)
C.log (string.format ("session ready in %.2f s", (ARDOUR.LuaAPI.monotonic_time () - t0) / 1e6))
C.step (function () C.export_pattern (ctx, a.out) end)
C.finish ()

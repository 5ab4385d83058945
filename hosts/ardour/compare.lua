-- ardour7-lua compare.lua A.wav B.wav: the first non-zero frame of each and
-- how many samples differ (by more than 1e-6). Plain Lua, no session.
local here = debug.getinfo (1, "S").source:match ("^@(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require ("common")
local ok, d = pcall (C.wav_compare, arg[1], arg[2])
if not ok then C.log ("FAILED: " .. tostring (d)) os.exit (1, false) end
C.log (string.format ("compare %s %s: first impulse at %s and %s, %d samples differ (of %d)",
	arg[1], arg[2], tostring (d.first_a), tostring (d.first_b), d.differ, d.samples))
os.exit (d.differ == 0 and 0 or 1, false)

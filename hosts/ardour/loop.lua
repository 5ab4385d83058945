-- Real-time loop recording: the pattern's range as the session's loop, an
-- audio track recording the instrument track's outputs, record-armed; the
-- transport rolls in loop on the dummy backend (in real time) for `passes`
-- passes and stops. Ardour 7.3 makes one region per pass, all of one
-- capture file (interchange/<session>/audiofiles/Take1_capture-1%L.wav and
-- %R.wav, one mono file per channel); each pass is written out as
-- OUT_DIR/pass-N.wav (the last, cut short by the stop, as pass-N-partial.wav).
-- loopcheck.lua records an odd-length loop the same way and grades it itself.
--
-- ardour7-lua loop.lua kit=DIR pattern=NAME rate=48000 block=256 session=DIR \
--     out_dir=DIR [passes=3]

local here = debug.getinfo (1, "S").source:match ("^@(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local C = require ("common")
local R = require ("looprec")

local a = C.args (arg)
C.need (a, "out_dir")
local ctx = C.pattern_args (a)
local passes = tonumber (a.passes or "3")

C.open_pattern_session (ctx, {
	build = R.add_capture_track,
	edit = function (xml)
		-- the loop: the pattern's range
		return R.add_loop_location (xml, C.bar_sample (ctx), math.ceil (ctx.seconds * ctx.rate - 1e-9), ctx.rate)
	end,
})

C.step (function ()
	R.check_loop (ctx.start, ctx.length)
	ctx.regions = R.record (passes, ctx.start, ctx.start + ctx.length, ctx.rate)
end)

-- Each pass as its own WAV, cut from the capture file(s) where the region says.
C.step (function ()
	for k, r in ipairs (ctx.regions) do
		local chans = {}
		for c, f in ipairs (R.channel_files (r.path)) do
			local s = C.wav_samples (f)
			local slice = {}
			for i = 1, r.len do slice[i] = s[r.start + i] or 0 end
			chans[c] = slice
		end
		-- the transport stops inside the last pass: that one is short
		local out = string.format ("%s/pass-%d%s.wav", a.out_dir, k, r.len < ctx.length and "-partial" or "")
		C.write_wav_float (out, chans, ctx.rate)
		C.log ("wrote " .. out)
	end
end)
C.finish ()

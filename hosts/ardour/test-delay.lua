ardour {
	["type"]    = "dsp",
	name        = "Vexlo Test Delay",
	category    = "Delay",
	license     = "MIT",
	author      = "Vexlo",
	description = [[Delays every channel by a whole number of samples and reports that delay as its latency, so that Ardour's delay compensation can be checked before a real latency-reporting plug-in is at hand.]]
}

function dsp_ioconfig ()
	return { { audio_in = -1, audio_out = -1 } }
end

function dsp_params ()
	return {
		{ ["type"] = "input", name = "Latency (samples)", min = 0, max = 8192, default = 0, integer = true },
		-- off: delay without saying so, which a delay compensation check must catch
		{ ["type"] = "input", name = "Report latency", min = 0, max = 1, default = 1, toggled = true },
	}
end

-- one ring buffer per channel, allocated once, outside the process thread:
-- tables made in dsp_run come from the real-time pool and have corrupted 7.3's heap
local MAXCH, SIZE = 8, 8193
local mem, ring
local pos = 0

function dsp_init (rate)
	mem = ARDOUR.DSP.DspShm (MAXCH * SIZE)
	ring = mem:to_float (0):array ()
	for k = 1, MAXCH * SIZE do ring[k] = 0 end
end

function dsp_latency ()
	local c = CtrlPorts:array ()
	return c[2] > 0 and math.floor (c[1]) or 0
end

function dsp_run (ins, outs, n_samples)
	local delay = math.floor (CtrlPorts:array ()[1])
	for c = 1, math.min (#ins, MAXCH) do
		local base = (c - 1) * SIZE + 1
		local i, o = ins[c]:array (), outs[c]:array ()
		local p = pos
		for s = 1, n_samples do
			ring[base + p] = i[s]
			local r = p - delay
			if r < 0 then r = r + SIZE end
			o[s] = ring[base + r]
			p = p + 1
			if p == SIZE then p = 0 end
		end
	end
	pos = (pos + n_samples) % SIZE
end

#!/usr/bin/env bash
# Writes a Hydrogen song (.h2song) that holds the notes of `vexlo-kit source --write --format json`
# on one instrument that sends each as MIDI, a bar a pattern, played once:
#     song.sh NOTES.json > SONG.h2song
set -euo pipefail
json=$1
# Hydrogen keeps 48 ticks a quarter, a bar of 4/4 a pattern.
[ "$(jq .ticks_per_quarter "$json")" = 48 ] || { echo "song.sh: the notes must be on a grid of 48 ticks a quarter" >&2; exit 1; }
bpm=$(jq '60000000 / .microseconds_per_quarter' "$json")
ticks_per_bar=192
cat <<HEAD
<?xml version="1.0" encoding="UTF-8"?>
<song>
 <version>1.2.0</version>
 <bpm>$bpm</bpm>
 <volume>1</volume>
 <metronomeVolume>0</metronomeVolume>
 <name>vexlo sweep</name>
 <author>vexlo-kit</author>
 <notes></notes>
 <license></license>
 <loopEnabled>false</loopEnabled>
 <patternModeMode>true</patternModeMode>
 <playbackTrackFilename></playbackTrackFilename>
 <playbackTrackEnabled>false</playbackTrackEnabled>
 <playbackTrackVolume>0</playbackTrackVolume>
 <action_mode>0</action_mode>
 <mode>song</mode>
 <humanize_time>0</humanize_time>
 <humanize_velocity>0</humanize_velocity>
 <swing_factor>0</swing_factor>
 <componentList>
  <drumkitComponent>
   <id>0</id>
   <name>Main</name>
   <volume>1</volume>
  </drumkitComponent>
 </componentList>
 <instrumentList>
  <instrument>
   <id>0</id>
   <name>Click</name>
   <drumkit>TR808EmulationKit</drumkit>
   <drumkitLookup>2</drumkitLookup>
   <volume>1</volume>
   <isMuted>false</isMuted>
   <isSoloed>false</isSoloed>
   <pan>0</pan>
   <gain>1</gain>
   <applyVelocity>false</applyVelocity>
   <filterActive>false</filterActive>
   <filterCutoff>1</filterCutoff>
   <filterResonance>0</filterResonance>
   <Attack>0</Attack>
   <Decay>0</Decay>
   <Sustain>1</Sustain>
   <Release>1000</Release>
   <pitchOffset>0</pitchOffset>
   <randomPitchFactor>0</randomPitchFactor>
   <muteGroup>-1</muteGroup>
   <isStopNote>false</isStopNote>
   <sampleSelectionAlgo>VELOCITY</sampleSelectionAlgo>
   <midiOutChannel>0</midiOutChannel>
   <midiOutNote>60</midiOutNote>
   <isHihat>-1</isHihat>
   <lower_cc>0</lower_cc>
   <higher_cc>127</higher_cc>
   <instrumentComponent>
    <component_id>0</component_id>
    <gain>1</gain>
    <layer>
     <filename>808_Kick_Long.flac</filename>
     <min>0</min>
     <max>1</max>
     <gain>1</gain>
     <pitch>0</pitch>
    </layer>
   </instrumentComponent>
  </instrument>
 </instrumentList>
 <patternList>
HEAD
# One empty bar after the last note: the song does not end on it.
bars=$(jq "[.notes[].tick] | max / $ticks_per_bar | floor + 2" "$json")
for ((b = 0; b < bars; b++)); do
  echo "  <pattern><name>bar$b</name><category></category><size>$ticks_per_bar</size><denominator>4</denominator><info></info><noteList>"
  jq -r --argjson b "$b" --argjson n "$ticks_per_bar" '.notes[] | select((.tick / $n | floor) == $b) | "   <note><position>\(.tick % $n)</position><leadlag>0</leadlag><velocity>0.8</velocity><pan>0</pan><pitch>0</pitch><probability>1</probability><key>C0</key><length>-1</length><instrument>0</instrument><note_off>false</note_off></note>"' "$json"
  echo "  </noteList></pattern>"
done
echo " </patternList>"
echo " <virtualPatternList/>"
echo " <patternSequence>"
for ((b = 0; b < bars; b++)); do echo "  <group><patternID>bar$b</patternID></group>"; done
echo " </patternSequence>"
echo " <BPMTimeLine/>"
echo " <timeLineTag/>"
echo "</song>"

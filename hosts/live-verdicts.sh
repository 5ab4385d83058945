# What the host reports share about live runs of vexlo-kit; sourced, not run.

# The verdict of one run's JSON and, for a FAIL, the faults it names: another fault is another
# verdict. Where the ports' report moves, whether the first reading agrees is happenstance, so
# not named. Prints nothing when the run wrote no JSON.
live_verdict()
{
    jq -r '[.diagnosis[] | select(.kind != "reported-latency" or .agree == 0) | .kind] as $faults
           | (if ($faults | index("reported-drift")) then $faults - ["reported-latency"] else $faults end) as $faults
           | .verdict + if .verdict == "FAIL" then " (" + ($faults | join(", ")) + ")" else "" end' \
        "$1" 2> /dev/null || true
}

# Compares a run's verdicts (TSV: kind, rate, size, setting, verdict) with the committed ones and
# fails on any difference. A live run that xruns left with too few notes even after playing on
# measured nothing: it is said, not compared (a machine too busy for the server's cycle is no
# verdict on the host); but at least one live run must be graded.
compare_verdicts()
{
    local committed=$1 verdicts=$2 ungraded changed
    ungraded=$(awk -F '\t' '$1 ~ /^live/ && $5 == "UNGRADED" { print $1 " " $2 " " $3 " " $4 }' "$verdicts")
    if [ -n "$ungraded" ]; then
        echo "report: not graded on this machine, too many notes left out around xruns (see the run's log):"
        echo "$ungraded"
        if ! awk -F '\t' '$1 ~ /^live/ && $5 != "UNGRADED" { found = 1 } END { exit ! found }' "$verdicts"; then
            echo "report: no live run could be graded on this machine" >&2
            return 1
        fi
    fi
    changed=$(awk -F '\t' 'NR == FNR { verdict[$1 FS $2 FS $3 FS $4] = $5; next }
                           $1 ~ /^live/ && $5 == "UNGRADED" { next }
                           { key = $1 FS $2 FS $3 FS $4
                             if (! (key in verdict)) print "not in the report: " $0
                             else if (verdict[key] != $5) print $1 " " $2 " " $3 " " $4 ": " $5 ", the report says " verdict[key] }' \
        "$committed" "$verdicts")
    if [ -n "$changed" ]; then
        echo "report: verdicts differ from $committed:" >&2
        echo "$changed" >&2
        return 1
    fi
    echo "report: every verdict as in $committed ($(grep -vc $'\tUNGRADED$' "$verdicts") checked)"
}

#!/usr/bin/env bash
# vozoduroz batch on a real single-node Slurm started here (munged, slurmctld and slurmd in a
# temporary folder, on ports of their own): an array of 4 tasks masters 8 real-music excerpts,
# each within its ceiling as zem_audio_check measures the file (libebur128 and a reconstruction);
# the same array again skips all 8; a task killed mid-master leaves nothing a rerun takes as done;
# two albums are analysed by one array and mastered by a second that depends on it, as album masters them.
# Every daemon started is stopped on exit. Where slurmd cannot run, the note says why and the
# same checks run with 4 local processes given the Slurm variables.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
slurm="$work/slurm"

stop_slurm() {
    [ -n "${SLURM_CONF:-}" ] && scancel --user=root --quiet 2> /dev/null
    for daemon in slurmd slurmctld munged; do
        pid_file="$slurm/$daemon.pid"
        [ -s "$pid_file" ] || continue
        pid=$(cat "$pid_file")
        kill "$pid" 2> /dev/null
        for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2> /dev/null
    done
}
clean_up() {
    stop_slurm
    # Tasks of a local run that a failed check left behind.
    for pid in ${local_pids:-}; do kill -9 "$pid" 2> /dev/null; done
    rm -rf "$work"
}
trap clean_up EXIT

# --- Material: 8 excerpts of 9 s from the three songs, and a manifest with per-row goals.
manifest="$work/songs/manifest.csv"
mkdir -p "$work/songs" "$work/out"
echo "id,input,target,ceiling" > "$manifest"
i=0
for spec in "frontiers 20" "frontiers 60" "frontiers 100" "machine_wars 15" "machine_wars 50" \
            "machine_wars 90" "time_to_strike 30" "time_to_strike 70"; do
    read -r song start <<< "$spec"
    "$audio_check" excerpt "$music/$song.mp3" "$work/songs/s$i.wav" "$start" 9 --rate 44100 > /dev/null || break
    case $i in
        2) echo "s$i,s$i.wav,-16,-2" >> "$manifest" ;;
        5) echo "s$i,s$i.wav,,-1.5" >> "$manifest" ;;
        *) echo "s$i,s$i.wav,," >> "$manifest" ;;
    esac
    i=$((i + 1))
done
check "8 excerpts written" "[ $i -eq 8 ]"
ceiling_of() { case $1 in s2) echo -2 ;; s5) echo -1.5 ;; *) echo -1 ;; esac; }

# --- Before any cluster: a bad row is refused with its line before any work.
cp "$manifest" "$work/songs/bad.csv"
echo "s9,s0.wav,-40," >> "$work/songs/bad.csv"
"$tool" batch "$work/songs/bad.csv" "$work/out" --shard 0/1 > /dev/null 2> "$work/err.txt"
status=$?
check "a row with an out-of-range target: exit 2 (got $status)" "[ $status -eq 2 ]"
check "... naming line 10: $(head -n 1 "$work/err.txt")" "grep -q 'line 10 (s9): --target -40' '$work/err.txt'"
check "... and nothing mastered" "[ -z \"\$(ls -A '$work/out')\" ]"
SLURM_ARRAY_TASK_ID=1 "$tool" batch "$manifest" "$work/out" > /dev/null 2> "$work/err.txt"
check "an engine's index without a count is refused: $(head -n 1 "$work/err.txt")" "grep -q 'shards N' '$work/err.txt'"

# Failures for good are listed and give 1; an output folder not there (not mounted yet) gives 75.
echo junk > "$work/songs/junk.wav"
printf 'id,input\nmissing,nothere.wav\njunk,junk.wav\n' > "$work/songs/broken.csv"
mkdir -p "$work/broken"
"$tool" batch "$work/songs/broken.csv" "$work/broken" --shard 0/1 > /dev/null 2>&1
status=$?
check "unreadable inputs: exit 1 (got $status)" "[ $status -eq 1 ]"
check "... each listed with its line and reason" "[ \$(grep -c '\"retryMayPass\": false' '$work/broken/failures-0-of-1.jsonl') -eq 2 ] \
    && grep -q '\"line\": 2, \"id\": \"missing\"' '$work/broken/failures-0-of-1.jsonl' \
    && grep -q '\"line\": 3, \"id\": \"junk\"' '$work/broken/failures-0-of-1.jsonl'"
check "... and counted in the shard's summary" "grep -q '\"failed\": 2' '$work/broken/summary-0-of-1.json'"
"$tool" batch "$manifest" "$work/not-mounted" --shard 0/1 > /dev/null 2>&1
status=$?
check "a missing output folder: exit 75 (got $status), and it is not made" "[ $status -eq 75 ] && ! [ -e '$work/not-mounted' ]"

# Deliveries: a file more of each row's solve (the command line's, or the row's own column), held
# to the ceiling, listed in the sidecar; a rerun masters again only the row that lost one.
printf 'id,input,deliver\ns0,s0.wav,\ns1,s1.wav,{name}-web.mp3\n' > "$work/songs/deliver.csv"
mkdir -p "$work/deliver"
deliver() { "$tool" batch "$work/songs/deliver.csv" "$work/deliver" --shard 0/1 --deliver '{name}-cd.wav,rate=48000,bits=16' "$@" > /dev/null 2>&1; }
deliver
status=$?
check "deliveries: exit 0 (got $status), s0-cd.wav and s1-web.mp3 (the row's own) beside the masters" \
    "[ $status -eq 0 ] && [ -s '$work/deliver/s0-cd.wav' ] && [ -s '$work/deliver/s1-web.mp3' ] && ! [ -e '$work/deliver/s1-cd.wav' ]"
"$audio_check" measure "$work/deliver/s0-cd.wav" > "$work/measured.json" 2> /dev/null
peak=$(field ebur128TruePeakDb "$work/measured.json")
reference_peak=$(field referenceTruePeakDb "$work/measured.json")
check "s0-cd.wav (48 kHz, 16 bits, from 44.1 kHz) within the ceiling: ${peak:-nan} (libebur128) / ${reference_peak:-nan} dBTP" \
    "holds '$peak <= -1' && holds '$reference_peak <= -1'"
check "... and listed with its settings in the sidecar" "grep -q 's0-cd.wav 48000 Hz, 16-bit, TPDF dither' '$work/deliver/s0.json'"
rm "$work/deliver/s1-web.mp3"
deliver
check "a rerun after a delivery was removed masters that row again (and only it)" \
    "[ -s '$work/deliver/s1-web.mp3' ] && grep -q '\"done\": 1, \"skipped\": 1' '$work/deliver/summary-0-of-1.json'"
"$tool" batch "$manifest" "$work/deliver" --shard 0/1 --deliver cd.wav > /dev/null 2> "$work/err.txt"
status=$?
check "a --deliver without {name} that two rows would write: exit 2 (got $status), $(head -n 1 "$work/err.txt")" \
    "[ $status -eq 2 ] && grep -q 'line 3 (s1): it would write' '$work/err.txt'"

# --- The engine: a real Slurm, or 4 local processes given its variables.
start_slurm() {
    mkdir -p "$slurm/state" "$slurm/spool" "$slurm/log"
    dd if=/dev/urandom of="$slurm/munge.key" bs=1024 count=1 status=none && chmod 400 "$slurm/munge.key"
    munged --force --socket="$slurm/munge.sock" --key-file="$slurm/munge.key" --pid-file="$slurm/munged.pid" \
        --log-file="$slurm/log/munged.log" --seed-file="$slurm/munged.seed" || return 1
    local node port
    node=$(hostname -s)
    port=$((20000 + RANDOM % 20000))
    cat > "$slurm/slurm.conf" <<CONF
ClusterName=zemtest
SlurmctldHost=$node
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$slurm/munge.sock
StateSaveLocation=$slurm/state
SlurmdSpoolDir=$slurm/spool
SlurmctldPidFile=$slurm/slurmctld.pid
SlurmdPidFile=$slurm/slurmd.pid
SlurmctldLogFile=$slurm/log/slurmctld.log
SlurmdLogFile=$slurm/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
MailProg=/bin/true
SchedulerParameters=sched_interval=1
KillWait=2
NodeName=$node CPUs=$(nproc) State=UNKNOWN
PartitionName=zem Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
    export SLURM_CONF="$slurm/slurm.conf"
    slurmctld -f "$SLURM_CONF" && slurmd -f "$SLURM_CONF" || return 1
    for _ in $(seq 30); do
        sinfo -h -o %t 2> /dev/null | grep -q idle && return 0
        sleep 0.5
    done
    return 1
}
engine=slurm
if ! command -v slurmd > /dev/null || ! start_slurm > "$work/slurm-start.txt" 2>&1; then
    echo "note: slurmd cannot run here, so 4 local processes stand in for the array:"
    cat "$work/slurm-start.txt" "$slurm/log/"*.log 2> /dev/null | tail -n 20 | sed 's/^/note:   /'
    stop_slurm
    unset SLURM_CONF
    engine=local
fi
echo "engine: $engine"

# Runs the array of 4 over the manifest with the extra options; with "wait" returns its status.
job="$work/job.sh"
run_array() {
    local how="$1"
    shift
    printf '#!/bin/bash\nexec %q batch %q %q --ceiling -1 %s\n' "$tool" "$manifest" "$work/out" "$*" > "$job"
    chmod +x "$job"
    if [ "$engine" = slurm ]; then
        if [ "$how" = wait ]; then
            sbatch --quiet --array=0-3 --wait -o "$work/task-%A-%a.txt" "$job"
        else
            sbatch --parsable --array=0-3 -o "$work/task-%A-%a.txt" "$job" > "$work/job-id.txt"
        fi
    else
        local_pids=""
        for task in 0 1 2 3; do
            SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_TASK_COUNT=4 "$job" > "$work/task-local-$task.txt" 2>&1 &
            local_pids="$local_pids $!"
        done
        [ "$how" = wait ] || return 0
        local status=0
        for pid in $local_pids; do wait "$pid" || status=1; done
        return $status
    fi
}
summed() { cat "$work/out"/summary-*.json | sed -n "s/.*\"$1\": *\([0-9]*\).*/\1/p" | awk '{ s += $1 } END { print s + 0 }'; }

# --- First run: 8 masters, 8 sidecars, each within its ceiling on the file.
started=$(date +%s.%N)
run_array wait
status=$?
seconds=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $started }")
check "the array of 4 ends well (status $status, $seconds s)" "[ $status -eq 0 ]"
check "4 shard summaries, 8 rows done in all" "[ \$(ls '$work/out'/summary-*-of-4.json | wc -l) -eq 4 ] && [ \$(summed done) -eq 8 ]"
for i in 0 1 2 3 4 5 6 7; do
    out="$work/out/s$i.wav"
    sidecar="$work/out/s$i.json"
    ceiling=$(ceiling_of "s$i")
    if ! [ -s "$out" ] || ! [ -s "$sidecar" ] || ! "$audio_check" measure "$out" > "$work/measured.json"; then
        check "s$i: a master and its sidecar" false
        continue
    fi
    ebur128_peak=$(field ebur128TruePeakDb "$work/measured.json")
    reference_peak=$(field referenceTruePeakDb "$work/measured.json")
    printf '  s%s: true peak %.3f (libebur128) / %.3f (reconstruction) dBTP, ceiling %s\n' \
        "$i" "${ebur128_peak:-nan}" "${reference_peak:-nan}" "$ceiling"
    check "s$i: libebur128 true peak within the ceiling" "holds '$ebur128_peak <= $ceiling'"
    check "s$i: reconstructed true peak within the ceiling + 0.1 dB" "holds '$reference_peak <= $ceiling + 0.1'"
    hash=$(sha256sum "$work/songs/s$i.wav" | cut -d ' ' -f 1)
    check "s$i: the sidecar holds the input's SHA-256 (as sha256sum finds it)" "grep -q '\"inputSha256\": *\"$hash\"' '$sidecar'"
done
check "no hidden temporary left" "[ -z \"\$(ls -A '$work/out' | grep -v '\\.lock\$' | grep '^\\.')\" ]"

# --- The same array again: every row skipped, no master touched.
stamps=$(stat -c '%n %Y %s' "$work/out"/s[0-9].*)
started=$(date +%s.%N)
run_array wait
status=$?
seconds=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $started }")
check "the rerun ends well (status $status, $seconds s)" "[ $status -eq 0 ]"
check "... skipping all 8 and mastering none" "[ \$(summed skipped) -eq 8 ] && [ \$(summed done) -eq 0 ]"
check "... leaving every master and sidecar as it was" "[ \"\$(stat -c '%n %Y %s' '$work/out'/s[0-9].*)\" = \"$stamps\" ]"

# --- New settings (a target of -15): a task killed by SIGKILL while it writes a master.
run_array nowait --target -15
killed=""
for _ in $(seq 600); do
    # The first hidden master being written (not the empty probe of the folder) tells which task to kill.
    partial=$(find "$work/out" -name '.s[0-9]_temp*' -size +0 -printf '%f\n' | head -n 1)
    if [ -n "$partial" ]; then
        row=${partial#.}
        row=${row%%_temp*}
        killed=$(pgrep -f -- "batch $manifest" | while read -r pid; do
            grep -q "SLURM_ARRAY_TASK_ID=$(( ${row#s} % 4 ))" "/proc/$pid/environ" 2> /dev/null && echo "$pid"; done | head -n 1)
        # Stopped first, so the hidden master is seen to be there when the kill lands.
        [ -n "$killed" ] && kill -STOP "$killed" && sleep 0.2 && kill -9 "$killed" && break
    fi
    sleep 0.01
done
check "a task killed with SIGKILL while mastering" "[ -n '$killed' ]"
if [ "$engine" = slurm ]; then
    for _ in $(seq 600); do [ -z "$(squeue -h -j "$(cat "$work/job-id.txt")" 2> /dev/null)" ] && break; sleep 0.1; done
else
    for pid in $local_pids; do wait "$pid"; done
fi
# What the kill left: every sidecar of the new settings vouches for a whole master, and at least
# the row the task was on has none (the master it was writing stays hidden, or was never begun).
target_of() { [ "$1" = s2 ] && echo -16 || echo -15; }
taken=0
vouched=0
for i in 0 1 2 3 4 5 6 7; do
    if grep -q "\"target\": *$(target_of "s$i")" "$work/out/s$i.json" 2> /dev/null; then
        taken=$((taken + 1))
        "$audio_check" measure "$work/out/s$i.wav" > /dev/null 2>&1 && vouched=$((vouched + 1))
    fi
done
hidden=$(find "$work/out" -name '.s[0-9]_temp*' -size +0 -printf '%f ')
echo "  after the kill: $taken sidecars of the new settings, hidden masters: ${hidden:-none}"
check "after the kill every sidecar of the new settings vouches for a whole master" "[ $vouched -eq $taken ]"
check "... and the killed task's row has none" "[ $taken -lt 8 ]"
# What a kill during the write itself leaves, whatever the timing above: a hidden master and a
# hidden sidecar being written, for a row whose old sidecar is already gone.
grep -q '"target": *-15' "$work/out/s3.json" 2> /dev/null && taken=$((taken - 1))
cp "$work/out/s3.wav" "$work/out/.s3_temp5eed1e55.wav" && echo "{" > "$work/out/.s3.json.part-99999" && rm -f "$work/out/s3.json"
run_array wait --target -15
status=$?
check "the rerun after the kill ends well (status $status)" "[ $status -eq 0 ]"
check "... mastering what the kill left ($((8 - taken)) rows), skipping the rest ($taken)" \
    "[ \$(summed done) -eq $((8 - taken)) ] && [ \$(summed skipped) -eq $taken ]"
check "8 masters, 8 sidecars of the new target, no other file" \
    "[ \$(ls '$work/out'/s*.wav | wc -l) -eq 8 ] && [ \$(grep -l '\"target\": *-15' '$work/out'/s[0-9].json | wc -l) -eq 7 ] && grep -q '\"target\": *-16' '$work/out/s2.json' \
     && [ -z \"\$(ls -A '$work/out' | grep -v -e '^s[0-7]\\.wav\$' -e '^s[0-7]\\.json\$' -e '^summary-' -e '^\\.s[0-7]\\.wav\\.lock\$')\" ]"
for i in 0 1 2 3 4 5 6 7; do
    "$audio_check" measure "$work/out/s$i.wav" > "$work/measured.json" 2> /dev/null
    lufs=$(field integratedLufs "$work/measured.json")
    peak=$(field ebur128TruePeakDb "$work/measured.json")
    check "s$i after the rerun: whole, within its ceiling (${peak:-nan} dBTP), ${lufs:-nan} LUFS" \
        "holds '$peak <= $(ceiling_of "s$i")' && holds '$lufs <= $(target_of "s$i") + 0.05'"
done

# --- Two albums across the shards, in two phases: an array of 3 analyses, then an array of 3
# masters that Slurm starts only once every analysis ended well; each master byte for byte the one
# vozoduroz album makes of the same songs.
albums="$work/songs/albums.csv"
printf 'id,input,album\ns0,s0.wav,A\ns4,s4.wav,B\ns1,s1.wav,A\ns6,s6.wav,B\ns3,s3.wav,A\ns7,s7.wav,B\n' > "$albums"
mkdir -p "$work/albums"
"$tool" batch "$albums" "$work/albums" --keep-relative --phase master --shard 0/1 > /dev/null 2>&1
status=$?
check "masters before any analysis: exit 75 (got $status)" "[ $status -eq 75 ]"
check "... each album's failure naming the ids it lacks" \
    "grep -q 'the album A is not analysed whole: no analysis of s0, s1, s3' '$work/albums/failures-0-of-1.jsonl' \
     && grep -q 'the album B is not analysed whole: no analysis of s4, s6, s7' '$work/albums/failures-0-of-1.jsonl'"
for phase in analyse master; do
    printf '#!/bin/bash\nexec %q batch %q %q --keep-relative --phase %s\n' "$tool" "$albums" "$work/albums" "$phase" > "$work/$phase.sh"
    chmod +x "$work/$phase.sh"
done
if [ "$engine" = slurm ]; then
    analyse_job=$(sbatch --parsable --array=0-2 -o "$work/analyse-%A-%a.txt" "$work/analyse.sh")
    sbatch --quiet --wait --array=0-2 --dependency="afterok:$analyse_job" --kill-on-invalid-dep=yes -o "$work/master-%A-%a.txt" "$work/master.sh"
    status=$?
    check "the master array after the analyse array ($analyse_job) ends well (status $status)" "[ $status -eq 0 ]"
else
    for phase in analyse master; do
        local_pids=""
        for task in 0 1 2; do
            SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_TASK_COUNT=3 "$work/$phase.sh" > "$work/$phase-local-$task.txt" 2>&1 &
            local_pids="$local_pids $!"
        done
        status=0
        for pid in $local_pids; do wait "$pid" || status=1; done
        check "the $phase array of 3 ends well" "[ $status -eq 0 ]"
    done
fi
summed_in() { cat "$work/albums"/summary-$1-of-3.json | sed -n "s/.*\"$2\": *\([0-9]*\).*/\1/p" | awk '{ s += $1 } END { print s + 0 }'; }
check "6 analyses and 6 masters done across the shards" "[ \$(summed_in 'analyse-[0-2]' done) -eq 6 ] && [ \$(summed_in '[0-2]' done) -eq 6 ] \
    && [ \$(ls '$work/albums/analyses'/s?.json | wc -l) -eq 6 ] && [ \$(ls '$work/albums'/s?.wav | wc -l) -eq 6 ]"
"$tool" album "$work/album-A" "$work/songs/s0.wav" "$work/songs/s1.wav" "$work/songs/s3.wav" --keep-relative > /dev/null 2>&1
"$tool" album "$work/album-B" "$work/songs/s4.wav" "$work/songs/s6.wav" "$work/songs/s7.wav" --keep-relative > /dev/null 2>&1
for i in 0 1 3 4 6 7; do
    album_dir="$work/album-A"
    [ $i -ge 4 ] && album_dir="$work/album-B"
    target=$(sed -n 's/.*"target": *\(-[0-9.]*\).*/\1/p' "$work/albums/s$i.json" | tail -n 1)
    check "s$i: the album's master from batch equals album's byte for byte (target $target)" "cmp -s '$album_dir/s$i.wav' '$work/albums/s$i.wav'"
done
"$tool" batch "$albums" "$work/albums" --keep-relative --shard 0/1 > /dev/null 2>&1
status=$?
check "both phases again in one task: exit $status, every album row skipped" \
    "[ $status -eq 0 ] && grep -q '\"skipped\": 6' '$work/albums/summary-0-of-1.json'"
# An album that changed (s3 taken out of A) has another tone: its songs are mastered again, B's not.
grep -v '^s3,' "$albums" > "$work/songs/albums-less.csv"
"$tool" batch "$work/songs/albums-less.csv" "$work/albums" --keep-relative --shard 0/1 > /dev/null 2>&1
status=$?
check "A without s3: exit $status, its 2 songs mastered again and B's 3 skipped" \
    "[ $status -eq 0 ] && grep -q '\"done\": 2, \"skipped\": 3' '$work/albums/summary-0-of-1.json'"

stop_slurm
leftover=$(pgrep -f -- "$work" | grep -v "^$$\$")
check "no daemon or task left running" "[ -z '$leftover' ]"
finish

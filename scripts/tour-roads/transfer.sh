# The roads of a transfer by key (sourced by scripts/tour): send and
# receive, photos from the album into the other's album, the content parked
# on the server and received later, a wrong and an empty key, and a
# transfer stopped on either side.

# sent_entries NAME: the names a sender's result screen shows.
sent_entries() { lines "$1" "result: succeeded "; }

# A sends files by key, B types the key and receives them.
road_send_receive() {
  seq -f 'line %g of the notes' 1 100 >"$HOME_A/Documents/notes.txt"
  make_file "$HOME_A/Documents/photo.raw" 250000
  device_a sender --drive send notes.txt photo.raw
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  device_b receiver --drive receive "$key"
  expect_pair_ended receiver sender
  # The files that were handed to the send, not what its screen says.
  same_files "$HOME_A/Documents" "$(printf 'notes.txt\nphoto.raw')" "$HOME_B/Documents" "$(received_names receiver)"
}

# A sends end-to-end encrypted, as the application does by default: its
# send screen shows the key with its two words ("964 126 · plum orbit") and
# B types it whole; the devices' exchange gives B the link's secret. Checked
# from outside: the server's data folder holds neither the file's 32-byte
# marker nor its name, and B has the file byte for byte.
road_send_encrypted() {
  local name="quarterly-secret-name.txt" marker="e2e-marker:0d4f8a2c61b9e7350a1c!"
  printf '%s' "$marker" >"$HOME_A/Documents/$name"
  [ "$(wc -c <"$HOME_A/Documents/$name")" -eq 32 ] || { fail "the marker is not 32 bytes"; return; }
  device_a sender --drive send "$name"
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  case "$key" in
    [0-9][0-9][0-9]\ [0-9][0-9][0-9]\ ·\ [a-z]*\ [a-z]*) ;;
    *) fail "the send screen's key is not the digits and two words: $key"; return ;;
  esac
  device_b receiver --drive receive "$key"
  expect_pair_ended receiver sender || return
  same_files "$HOME_A/Documents" "$name" "$HOME_B/Documents" "$(received_names receiver)" || return
  [ -f "$work/server/state.sqlite" ] || { fail "no server data folder to look into at $work/server"; return; }
  if grep -rqaF -e "$marker" -e "$name" "$work/server"; then
    fail "the server's data folder holds the file's content or its name"
    return
  fi
}

# A server kept to the devices its operator invited (a ferrovane-server of
# this road's own, invitations_required): A's send is refused, its send
# screen asks for the invitation the operator made (ferrovane-server
# invite), and A types it; the key is made then, and B, registered without
# one, receives the file.
road_send_invited() {
  local conf="$work/invited-server.conf" invitation="$work/invitation"
  printf 'free_disk_reserve_bytes = 0\ninvitations_required = true\n' >"$conf"
  start_server "$work/invited-server" "$conf" "$work/invited-server.out" "$out/logs/invited-server.log" ||
    { fail "the invited server did not start"; return; }
  road_server_pid=$started_pid
  KEYSERVER="${started_url}api/v1/"
  KEYSERVER_ROOT=$started_url
  HOME_A="$work/homes/invited/alder"
  HOME_B="$work/homes/invited/birch"
  mkdir -p "$HOME_A/Documents" "$HOME_B/Documents"
  # Made where the server keeps its state while it runs, as an operator does.
  (umask 077 && "$server_bin" invite --data "$work/invited-server" --config "$conf" --uses 1 >"$invitation") ||
    { fail "ferrovane-server invite made no invitation"; stop_road_server; return; }
  seq -f 'line %g for the team' 1 50 >"$HOME_A/Documents/team.txt"
  device_a sender --drive send-invited --invitation-file "$invitation" team.txt
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; stop_road_server; return; }
  device_b receiver --drive receive "$key"
  expect_pair_ended receiver sender &&
    same_files "$HOME_A/Documents" "team.txt" "$HOME_B/Documents" "$(received_names receiver)"
  local status=$?
  grep -rqF "$(cut -d- -f2 "$invitation")" "$out/logs/invited-server.log" "$out/logs/send-invited" \
    "$out/screens/send-invited" && { fail "the invitation's secret is in a log or a saved screen"; status=1; }
  stop_road_server
  return $status
}

# stop_road_server: ends the server a road started for itself.
stop_road_server() {
  [ -n "$road_server_pid" ] || return 0
  kill "$road_server_pid" 2>/dev/null || true
  wait "$road_server_pid" 2>/dev/null || true
  road_server_pid=""
}

# A ticks two pictures of its album, B receives them into its Camera Roll.
road_photos() {
  local album="$HOME_A/Library/PhotoLibrary/Holiday" shots="$out/screens/send-receive/sender"
  mkdir -p "$album"
  # Pictures the application drew: the first road's screens.
  cp "$(ls "$shots"/*.png | head -n 1)" "$album/IMG_0001.PNG" || { fail "no pictures from the send-receive road"; return; }
  cp "$(ls "$shots"/*-SendTo-key.png | head -n 1)" "$album/IMG_0002.PNG" || { fail "no key screen from the send-receive road"; return; }
  device_a sender --drive send-photos Holiday IMG_0001.PNG IMG_0002.PNG
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  device_b receiver --drive receive "$key"
  expect_pair_ended receiver sender
  local roll="$HOME_B/Library/PhotoLibrary/Camera Roll"
  same_files "$album" "$(printf 'IMG_0001.PNG\nIMG_0002.PNG')" "$roll" "$(ls -t "$roll" | head -n 2)"
}

# A's album Clips holds two short videos (made by ferro-make-video); A
# ticks them in the video picker, and B receives them into its Camera Roll.
road_videos() {
  local album="$HOME_A/Library/PhotoLibrary/Clips"
  mkdir -p "$album"
  "$make_video" "$album/MOV_0001.mp4" 3 && "$make_video" "$album/MOV_0002.mp4" 4 ||
    { fail "ferro-make-video made no video"; return; }
  device_a sender --drive send-videos Clips MOV_0001.mp4 MOV_0002.mp4
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  device_b receiver --drive receive "$key"
  expect_pair_ended receiver sender || return
  local roll="$HOME_B/Library/PhotoLibrary/Camera Roll"
  same_files "$album" "$(printf 'MOV_0001.mp4\nMOV_0002.mp4')" "$roll" "$(ls -t "$roll" | head -n 2)"
}

# A parks a file on the server and leaves; B receives it later by the key.
road_park() {
  make_file "$HOME_A/Documents/parked.txt" 3000
  device_a sender --drive park parked.txt
  expect_ended sender || return
  local key
  key=$(lines sender "parked key: ")
  [ -n "$key" ] || { fail "the upload's result showed no key"; return; }
  # The server box road deletes this key later: by its digits, as the
  # server and the box know it.
  PARKED_FILE_KEY=$(digits_of "$key")
  device_b receiver --drive receive "$key"
  expect_ended receiver
  same_files "$HOME_A/Documents" "parked.txt" "$HOME_B/Documents" "$(received_names receiver)"
}

# saved_screen ROAD NAME PATTERN: the text of a screen the device saved on
# the road matching the file name PATTERN (the last such).
saved_screen() {
  local file
  file=$(ls "$out/screens/$1/$2"/$3 2>/dev/null | tail -n 1)
  [ -n "$file" ] && cat "$file"
}

# A key nobody issued: the wrong-key alert, back on the receive screen.
road_wrong_key() {
  curl -sf --max-time 10 "${KEYSERVER_ROOT}r/98765432" >/dev/null && { fail "the key server knows the key 98765432"; return; }
  device_b receiver --drive wrong-key 98765432
  expect_ended receiver
  saved_screen wrong-key receiver '*-alert.txt' |
    grep -qF 'alert "Wrong key": "No files wait under this key. Check the key and try again."' ||
    fail "no saved screen shows the wrong-key alert"
  saved_screen wrong-key receiver '*.txt' | grep -q '^screen DownloadFileSelector' ||
    fail "the road did not end on the receive screen"
}

# expire_key KEY: the key server ends the key now, as it does when the
# key's time has run out.
expire_key() {
  curl -sf --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"key\": \"$1\"}" "${KEYSERVER_ROOT}test/expire" >/dev/null
}

# A's key runs out while A waits for a receiver (the key server ends it as
# its own expiry would; the programs have no clock to move): A's send screen
# says the key has expired and gives way, and B, typing the key, gets the
# wrong-key alert.
road_key_expiry() {
  make_file "$HOME_A/Documents/expiring.txt" 2000
  device_a sender --drive key-expiry expiring.txt
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  # Its digits, as the server knows it (the screen adds the words).
  key=$(digits_of "$key")
  expire_key "$key" || { fail "the key server did not know the key $key"; kill "${device_pids[sender]}"; device_wait sender; return; }
  curl -sf --max-time 10 "${KEYSERVER_ROOT}r/$key" >/dev/null && fail "the key server still knows the expired key $key"
  expect_ended sender
  saved_screen key-expiry sender '*-alert.txt' | grep -qF 'alert "Time-out": "The key has expired."' ||
    fail "no saved screen of A shows the expiry alert"
  device_b receiver --drive wrong-key "$key"
  expect_ended receiver
  saved_screen key-expiry receiver '*-alert.txt' |
    grep -qF 'alert "Wrong key": "No files wait under this key. Check the key and try again."' ||
    fail "no saved screen of B shows the wrong-key alert"
}

# No key: Start stays disabled, nothing starts.
road_empty_key() {
  device_b receiver --drive empty-key
  expect_ended receiver
  saved_screen empty-key receiver '*-DownloadFileSelector*.txt' | grep -qxF '  button "Start" (disabled)' ||
    fail "no saved receive screen shows Start disabled"
  [ -z "$(ls "$out/screens/empty-key/receiver" | grep TransferProgress)" ] || fail "a transfer started without a key"
}

# stopped_transfer SENDER-FLAG RECEIVER-FLAG: A sends three files, the
# middle one large and held part way by the key server; one side stops.
stopped_transfer() {
  make_file "$HOME_A/Documents/stop first.txt" 1000
  make_file "$HOME_A/Documents/stop large.bin" 24000000
  make_file "$HOME_A/Documents/stop last.txt" 1000
  # Stream 2, the second file: the send is encrypted, its stream 0 the sealed file list.
  hold_put 2 3000000 || { fail "the key server took no hold"; return; }
  device_a sender --drive send "stop first.txt" "stop large.bin" "stop last.txt" "$1"
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  device_b receiver --drive receive "$key" "$2"
  expect_pair_ended receiver sender
  # What was cancelled left nothing behind on the receiver.
  if ls "$HOME_B/Documents" | grep -q '^stop large'; then fail "a part of the stopped file was left on the receiver"; fi
}

road_stop_receiving() { stopped_transfer --expect-stopped --stop-mid-file; }

road_stop_sending() { stopped_transfer --stop-mid-file --expect-stopped; }

# get_fault FAULT BYTES STREAM: the key server's fault ("cut-get" or
# "hold-get") armed for the next fetch of that stream's bytes (an encrypted
# key's stream 0 is its sealed file list, stream i + 1 its file i), after
# that many bytes.
get_fault() {
  curl -sf --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"bytes\": $2, \"stream\": $3}" "${KEYSERVER_ROOT}test/$1" >/dev/null
}

# cut_get BYTES STREAM: the key server breaks the connection of the next
# fetch of that stream after that many bytes.
cut_get() { get_fault cut-get "$1" "$2"; }

# key_gets KEY STREAM: the key server's log lines of the fetches of that
# stream of that key.
key_gets() { grep "^GET get [0-9]* key=$1 .*stream=$2\( \|\$\)" "$out/logs/standins.log"; }

# An encrypted stream's records (the record stream as docs/e2e.md writes
# it: a header of 21 bytes, then records of 65553 bytes, each holding 65536
# bytes of the file). A receiver keeps only whole, verified records, and
# takes a stream up at the start of the first record it lacks.
record_header=21
record_size=65553
record_content=65536
# records_in BYTES: how many whole records the first BYTES of a stream hold.
records_in() { echo $((($1 - record_header) / record_size)); }
# record_start N: the stream's offset of record N.
record_start() { echo $((record_header + $1 * record_size)); }

# park_new_file NAME BYTES: A parks a new file of random content; its key,
# as the upload's result showed it, in parked_key.
park_new_file() {
  parked_key=""
  make_file "$HOME_A/Documents/$1" "$2"
  device_a sender --drive park "$1"
  expect_ended sender || return 1
  parked_key=$(lines sender "parked key: ")
  [ -n "$parked_key" ] || { fail "the upload's result showed no key"; return 1; }
}

# reported_held NAME: the ciphertext offset a receiver last told the key
# server it holds of an encrypted key's file (the last stream of its last
# "transfer" message that listed the streams): where its fetch goes on.
reported_held() {
  grep '^request => ' "$out/logs/$road/$1.log" | grep -o '"state":"transfer","file":\[[^]]*\]' | tail -n 1 |
    sed -n 's/.*"size":\([0-9]*\).*/\1/p'
}

# A parks a file; the connection of B's fetch breaks part way through it.
# B's receive goes on from the first record it lacks, as it told the key
# server: the file arrives whole, and it is fetched from its start once.
# (Which record that is the road cannot know: the server ends a cut
# connection with a reset, which drops what was still on its way.)
road_resume() {
  local cut=700000
  park_new_file resumed.bin 2000000 || return
  local key
  key=$(digits_of "$parked_key")
  # Stream 1, the file: the key is encrypted, its stream 0 the sealed file list.
  cut_get $cut 1 || { fail "the key server took no cut"; return; }
  device_b receiver --drive receive "$parked_key"
  expect_ended receiver || return
  same_files "$HOME_A/Documents" "resumed.bin" "$HOME_B/Documents" "$(received_names receiver)"
  local gets held
  gets=$(key_gets "$key" 1)
  held=$(reported_held receiver)
  [ -n "$held" ] || { fail "B never told the key server what it held after the break"; return; }
  [ "$held" -ge "$(record_start 1)" ] && [ "$held" -le "$(record_start "$(records_in $cut)")" ] &&
    [ "$held" -eq "$(record_start "$(records_in "$held")")" ] ||
    fail "B told the key server it held $held bytes: not the start of a record after the first, up to the cut at $cut"
  [ "$(grep -vc "range=" <<<"$gets")" -eq 1 ] || fail "the file was fetched from its start other than once: $gets"
  [ "$(grep -c "range=" <<<"$gets")" -eq 1 ] || fail "not one fetch went on after the break: $gets"
  grep -q "range=bytes=$held-$" <<<"$gets" ||
    fail "the fetch after the break did not start at byte $held, the first record B lacked: $gets"
  return 0
}

# hold_get BYTES STREAM: the key server hands out that many bytes of the
# next fetch of that stream, then holds the receiver there.
hold_get() { get_fault hold-get "$1" "$2"; }

# A parks a file; B's fetch of it is held at byte 900000, and B's program is
# killed there (kill -9: nothing of it ends well). B receives the key again:
# the file arrives whole, and its second fetch starts at the record the
# hold cut, so no record was fetched twice but that one.
road_kill_receiver() {
  local held=900000
  park_new_file "killed receive.bin" 2500000 || return
  local key records
  key=$(digits_of "$parked_key")
  records=$(records_in $held)
  # Stream 1, the file: the key is encrypted, its stream 0 the sealed file list.
  hold_get $held 1 || { fail "the key server took no hold"; return; }
  device_b receiver --drive receive "$parked_key"
  # B holds the content of the whole records it was handed in its partial file.
  local partial="" deadline=$((SECONDS + 60)) content=$((records * record_content))
  while [ $SECONDS -lt $deadline ]; do
    partial=$(find "$HOME_B/Documents" -maxdepth 1 -name '.killed receive.bin.*.part' -size ${content}c | head -n 1)
    [ -n "$partial" ] && break
    kill -0 "${device_pids[receiver]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$partial" ] || { fail "B's partial file never held the $content bytes of the $records records handed out"; return; }
  # The program itself, not the time limit the tour runs it under.
  local program
  program=$(cat "/proc/${device_pids[receiver]}/task/${device_pids[receiver]}/children" 2>/dev/null)
  program=${program%% *}
  [ -n "$program" ] || { fail "B's program was gone before it could be killed"; return; }
  kill -9 "$program"
  device_wait receiver
  [ -f "$HOME_B/Documents/killed receive.bin" ] && { fail "the killed receive left a file that looks whole"; return; }
  device_b again --drive receive "$parked_key"
  expect_ended again || return
  same_files "$HOME_A/Documents" "killed receive.bin" "$HOME_B/Documents" "$(received_names again)"
  local gets from
  gets=$(key_gets "$key" 1)
  from=$(record_start "$records")
  [ "$(grep -vc "range=" <<<"$gets")" -eq 1 ] || fail "the file was fetched from its start other than once: $gets"
  [ "$(grep -c "range=" <<<"$gets")" -eq 1 ] || fail "not one fetch went on after the kill: $gets"
  grep -q "range=bytes=$from-$" <<<"$gets" ||
    fail "the fetch after the kill did not start at byte $from, the record the hold at $held cut: $gets"
  [ -z "$(find "$HOME_B/Documents" -maxdepth 1 -name '.killed receive.bin.*.part')" ] || fail "the partial file was left behind"
  return 0
}

# A parks three files; the key server holds the second part of the way, and
# A stops the upload there. The result lists what went up, the key server
# forgets the key, and B can no longer receive by it.
road_stop_parking() {
  make_file "$HOME_A/Documents/park first.txt" 1000
  make_file "$HOME_A/Documents/park held.bin" 24000000
  make_file "$HOME_A/Documents/park last.txt" 1000
  # Stream 2, the second file: the send is encrypted, its stream 0 the sealed file list.
  hold_put 2 3000000 || { fail "the key server took no hold"; return; }
  device_a sender --drive park "park first.txt" "park held.bin" "park last.txt" --stop-mid-file
  expect_ended sender || return
  local key
  # Its digits: the screen shows the key with its words.
  key=$(digits_of "$(lines sender "key: " | head -n 1)")
  [ -n "$key" ] || { fail "the send screen showed no key"; return; }
  local gone=false
  for _ in $(seq 1 100); do
    curl -sf --max-time 10 "${KEYSERVER_ROOT}r/$key" >/dev/null || { gone=true; break; }
    sleep 0.1
  done
  $gone || { fail "the key server still knows the key $key of the stopped upload"; return; }
  device_b receiver --drive wrong-key "$key"
  expect_ended receiver
}

# A sends a file; B's owner opens a link to the key in the application's own
# scheme (from a page or another application): B receives the same file (by
# SHA-256), found through the key server's key search, whose access log
# never holds the key.
road_key_link() {
  local searches
  searches=$(server_log_count "POST key/search/ 200 ")
  make_file "$HOME_A/Documents/by link.txt" 4000
  device_a sender --drive send "by link.txt"
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  # The key's link as Copy gives it, its secret in the fragment.
  local shown
  shown=$(wait_line sender "link: ") || { expect_ended sender; fail "the send screen showed no link"; return; }
  local link="ferrovane://${shown#*://}"
  key=$(digits_of "$key")
  device_b receiver --drive link "$link"
  expect_pair_ended receiver sender || return
  same_files "$HOME_A/Documents" "by link.txt" "$HOME_B/Documents" "$(received_names receiver)"
  [ "$(server_log_count "POST key/search/ 200 ")" -gt "$searches" ] || fail "the key server's key search found nothing"
  ! grep -qF "$key" "$SERVER_LOG" || fail "the key server's access log holds the key $key"
}

# A's address book holds Dana Lee; A sends her from the chooser's Contacts,
# and B receives her card: a vCard with her name, phone and mail.
road_send_contact() {
  mkdir -p "$HOME_A/Library/AddressBook"
  cat >"$HOME_A/Library/AddressBook/contacts.json" <<'JSON'
{"people": [{"recordId": 7, "firstName": "Dana", "middleName": "", "lastName": "Lee",
  "emails": [{"label": "work", "value": "dana@example.org"}],
  "phones": [{"label": "mobile", "value": "+1 555 0123"}]}]}
JSON
  device_a sender --drive send-contact "Dana Lee"
  local key
  key=$(wait_line sender "key: ") || { expect_ended sender; fail "the send screen showed no key"; return; }
  device_b receiver --drive receive "$key"
  expect_pair_ended receiver sender || return
  local card
  card=$(received_names receiver | head -n 1)
  [ -n "$card" ] && [ -f "$HOME_B/Documents/$card" ] || { fail "B received no card"; return; }
  local text
  text=$(tr -d '\r' <"$HOME_B/Documents/$card")
  grep -q '^BEGIN:VCARD$' <<<"$text" || fail "the received $card is not a vCard"
  grep -q '^FN:Dana Lee$' <<<"$text" || fail "the received card does not name Dana Lee"
  grep -q '^TEL.*:+1 555 0123$' <<<"$text" || fail "the received card lacks Dana's phone"
  grep -q '^EMAIL.*:dana@example.org$' <<<"$text" || fail "the received card lacks Dana's mail"
}

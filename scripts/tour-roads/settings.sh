# The roads of the option menu and the settings (sourced by scripts/tour).
# The settings are changed on a third device, Cedar, with a home of its
# own, so that what they change (the profile name, whether the device can
# be found nearby, the key server) leaves the other roads alone.

HOME_C="$work/homes/cedar"
NAME_C="Cedar"
TOKEN_C=$(printf 'c3%.0s' {1..32})
mkdir -p "$HOME_C/Documents"
device_c() { local name=$1; shift; device_start "$name" "$HOME_C" "$NAME_C" "$TOKEN_C" "$@"; }

# Every row of A's option menu opens what it should and is left; the
# tell-a-friend mail reaches the outbox, the review opens the store page.
road_option_menu() {
  device_a menu "${SHARE_ACCOUNTS[@]}" --drive option-menu
  expect_ended menu
  local mail
  mail=$(lines menu "outbox: mail ")
  [ -n "$mail" ] && [ -s "$mail" ] || fail "the tell-a-friend mail did not reach the outbox"
  [ -n "$mail" ] && addressed mail "$mail"
  [ "$(lines menu "opened: " | wc -l)" -eq 6 ] || fail "not every row opened its screen"
  [ -n "$(lines menu "browser: ")" ] || fail "the review opened no store page"
}

# The settings changed and kept.
road_settings() {
  device_c settings --drive settings "Cedar at home"
  expect_ended settings || return
  local chosen
  chosen=$(lines settings "check: changed, the settings show ")
  [ -n "$chosen" ] || { fail "the settings road printed no settings"; return; }
  # Started again, the program shows what was chosen; this second walk
  # turns the settings over once more.
  device_c restarted --drive settings "Cedar at home"
  expect_ended restarted
  [ "$(lines restarted "check: the settings show ")" = "$chosen" ] ||
    fail "after a restart the settings show $(lines restarted "check: the settings show "), not $chosen"
}

# The advanced screen switches to the test key server: the key of the next
# send is known there, and not at the server the device started with.
road_advanced_server() {
  make_file "$HOME_C/Documents/switched.txt" 700
  device_c switcher --drive advanced-server "https://keys-test.ferrovane.io/api/v1/" switched.txt
  expect_ended switcher || return
  local key test_root
  key=$(digits_of "$(lines switcher "key: ")")
  test_root=$(standin keyserver-test)
  test_root=${test_root%api/v1/}
  curl -sf --max-time 10 --cacert "$(standin trust-ca)" "${test_root}r/$key" >/dev/null ||
    fail "the test key server does not know the key $key"
  if curl -sf --max-time 10 "${KEYSERVER_ROOT}r/$key" >/dev/null; then
    fail "the key $key was made at the server the device started with"
  fi
}

# A's owner tells a friend about the application by mail, text message, post
# and microblog: each message reaches the outbox with the invitation, the
# mail and the text addressed to the one typed in.
road_tell_a_friend() {
  device_a teller "${SHARE_ACCOUNTS[@]}" --drive tell-a-friend mail text post tweet
  expect_ended teller || return
  local channel
  for channel in mail text post tweet; do
    local files file found=false
    files=$(lines teller "outbox: $channel ")
    [ -n "$files" ] || { fail "nothing told by $channel reached the outbox"; continue; }
    while IFS= read -r file; do
      outbox_text "$file" | grep -qF "Give it a try!" && found=true
      addressed "$channel" "$file"
    done <<<"$files"
    $found || fail "the $channel message does not hold the invitation"
  done
}

# friend_rows NAME: how many friends A's friend list on disk holds (not
# hidden: a deleted friend is hidden) that are the device known as NAME.
friend_rows() {
  sqlite3 "$HOME_A/Library/DB/frdlist.db" "ATTACH '$HOME_A/Library/DB/frd1.db' AS devices;
    SELECT COUNT(*) FROM frdlist JOIN devices.frd1 USING (device_id) WHERE frdlist.hide = 0 AND devices.frd1.profile_name = '$1'"
}

# A's friends screen: B, a recent device, is registered as a friend (in A's
# friend list on disk), Update asks the key server about A's friends, and B
# is deleted from the friends again (gone from the list on disk).
road_friends() {
  local hold="$work/$road.hold" searches
  searches=$(server_log_count "POST friend/search 200 ")
  device_a friends --drive friends "$NAME_B" "$hold"
  wait_line friends "registered: " >/dev/null || { expect_ended friends; fail "B was not registered"; return; }
  [ "$(friend_rows "$NAME_B")" -eq 1 ] || fail "A's friend list on disk does not hold B once registered"
  touch "$hold"
  expect_ended friends || return
  [ "$(friend_rows "$NAME_B")" -eq 0 ] || fail "A's friend list on disk still holds B once deleted"
  [ "$(server_log_count "POST friend/search 200 ")" -gt "$searches" ] ||
    fail "Update asked the key server nothing"
}

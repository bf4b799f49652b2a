# The roads of a key passed on (sourced by scripts/tour): a parked key's
# link shared by every channel, with the short-link service answering and
# with it answering errors, and the key's help pages.

# The accounts A's owner set up on the phone: mail, text messages, and the
# social network and the microblogging service.
SHARE_ACCOUNTS=(--mail-account "alder@example.org" --text-messages
  --social-account "network:Alder" --social-account "microblog:alder")

SHARE_CHANNELS=(mail text post tweet copy)

# short_link LONG-URL: the short link the service made for it, if any.
short_link() {
  curl -sf --max-time 10 --cacert "$(standin trust-ca)" "$SHORTLINK/test/links" |
    grep -o '"id":"[^"]*","longUrl":"[^"]*"' |
    sed -n "s|^\"id\":\"\([^\"]*\)\",\"longUrl\":\"$1\"\$|\1|p" | head -n 1
}

# short_links_fail COUNT: the service answers the next COUNT requests with
# an error (0: it answers again).
short_links_fail() {
  curl -sf --max-time 10 --cacert "$(standin trust-ca)" -H 'Content-Type: application/json' \
    -d "{\"times\": $1, \"status\": 503}" "$SHORTLINK/test/fail" >/dev/null
}

# outbox_text FILE: a message of the outbox as a person reads it (a mail's
# base64 body decoded).
outbox_text() {
  if grep -q '^Content-Transfer-Encoding: base64' "$1"; then
    sed '1,/^\r\{0,1\}$/d' "$1" | tr -d '\r' | base64 -d 2>/dev/null
  else
    cat "$1"
  fi
}

# Whom the roads address a mail and a text message to.
MAIL_ADDRESSEE="friend@example.org"
TEXT_ADDRESSEE="+15550100"

# addressed CHANNEL FILE: a mail or a text message in the outbox goes to the
# one the road typed in (a message to nobody fails the road).
addressed() {
  case "$1" in
    mail) tr -d '\r' <"$2" | grep -qxF "To: $MAIL_ADDRESSEE" || fail "the mail $2 is not addressed to $MAIL_ADDRESSEE" ;;
    text) grep -qxF "To: $TEXT_ADDRESSEE" "$2" || fail "the text message $2 is not addressed to $TEXT_ADDRESSEE" ;;
  esac
}

# shared_by_every_channel NAME KEY LINK [CHANNEL...]: each channel's message
# in the outbox holds LINK, and the clipboard holds the key (the channels:
# all of SHARE_CHANNELS unless named).
shared_by_every_channel() {
  local key=$2 link=$3 channel
  local channels=("${@:4}")
  [ ${#channels[@]} -gt 0 ] || channels=("${SHARE_CHANNELS[@]}")
  for channel in "${channels[@]}"; do
    [ "$channel" = copy ] && continue
    local files
    files=$(lines "$1" "outbox: $channel ")
    [ -n "$files" ] || { fail "nothing shared by $channel reached the outbox"; continue; }
    local file found=false
    while IFS= read -r file; do
      outbox_text "$file" | grep -qF -- "$link" && found=true
      addressed "$channel" "$file"
    done <<<"$files"
    $found || fail "the $channel message in the outbox does not hold $link"
  done
  # The clipboard gets what the copy channel copies: the key (with its
  # words, when the screen shows them).
  local copied
  copied=$(lines "$1" "clipboard: ")
  [ "$(digits_of "$copied")" = "$key" ] || fail "the clipboard does not hold the key $key: $copied"
}

# share_parked FILE: A parks FILE and shares its link by every channel;
# the key is left in PARKED_KEY.
share_parked() {
  PARKED_KEY=""
  make_file "$HOME_A/Documents/$1" 1500
  device_a sharer "${SHARE_ACCOUNTS[@]}" --drive share-parked "$1" "${SHARE_CHANNELS[@]}"
  expect_ended sharer || return 1
  # Its digits: the screen shows the key with its words ("578 316 · kiwi ...").
  PARKED_KEY=$(digits_of "$(lines sharer "parked key: ")")
}

# The service answers: every message holds the short link.
road_share_short() {
  share_parked "shared short.txt" || return
  local key=$PARKED_KEY link
  link=$(short_link "${KEYSERVER_ROOT}r/$key")
  [ -n "$link" ] || { fail "the short-link service made no link for the key $key"; return; }
  shared_by_every_channel sharer "$key" "$link"
}

# The service answers errors: every message holds the key's full link.
road_share_full() {
  short_links_fail 1000 || { fail "the short-link service took no failures"; return; }
  share_parked "shared full.txt"
  short_links_fail 0
  local key=$PARKED_KEY
  [ -n "$key" ] || return 1
  shared_by_every_channel sharer "$key" "${KEYSERVER_ROOT}r/$key"
  [ -z "$(short_link "${KEYSERVER_ROOT}r/$key")" ] || fail "the failing service made a short link"
}

# help_page NAME KIND NOTE: the device's help page for its KIND of key
# ("parked" or "waiting") showed NOTE.
help_page() {
  sed -n "/^help for: $2 /,/^help for: /p" "$(device_out "$1")" | grep -qxF -- "page: $3" ||
    fail "the help page of the $2 key does not show \"$3\""
}

# The help of a parked key and of a key waiting for a receiver; each page's
# link opens the page for computers.
road_key_help() {
  make_file "$HOME_A/Documents/help.txt" 800
  device_a helper --drive key-help help.txt
  expect_ended helper
  help_page helper parked "The files wait on the server until the key expires, so the receiver can fetch them at any time before then."
  help_page helper waiting "Keep this screen open: the files go straight to the receiver while the key is valid."
  [ "$(lines helper "browser: " | wc -l)" -eq 2 ] || fail "the help pages' links did not both open the page for computers"
}

# A sends a file; on the send screen the key waiting for a receiver is
# shared by mail, text message and copy, each holding the short link; B
# receives by the key.
road_share_waiting() {
  make_file "$HOME_A/Documents/shared waiting.txt" 1200
  device_a sharer "${SHARE_ACCOUNTS[@]}" --drive share-waiting "shared waiting.txt" mail text copy
  local key
  key=$(wait_line sharer "key: ") || { expect_ended sharer; fail "the send screen showed no key"; return; }
  wait_line sharer "shared: copy" >/dev/null || { expect_ended sharer; fail "the key was not shared by every channel"; return; }
  device_b receiver --drive receive "$key"
  expect_pair_ended receiver sharer || return
  local link
  # The service shortened the link without its fragment, which the
  # messages then carry after the short link.
  key=$(digits_of "$key")
  link=$(short_link "${KEYSERVER_ROOT}r/$key")
  [ -n "$link" ] || { fail "the short-link service made no link for the key $key"; return; }
  shared_by_every_channel sharer "$key" "$link" mail text copy
  same_files "$HOME_A/Documents" "shared waiting.txt" "$HOME_B/Documents" "$(received_names receiver)"
}

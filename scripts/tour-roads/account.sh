# The roads of the account and of what the application reports (sourced by
# scripts/tour): the provider's sign-in and sign-out, the social network's
# sign-in and a post to a friend's feed, and the usage hits. The tour reads
# what the stand-ins recorded while the device holds on (the road's
# HOLD-FILE), then lets it end.

# standin_get URL: what a stand-in serves on its own "/test/..." path,
# reached as the devices reach it.
standin_get() {
  local flags=() entry
  while read -r entry; do flags+=(--connect-to "$entry"); done < <(sed -n 's|^connect-to ||p' "$work/standins.out")
  curl -sf --max-time 10 --cacert "$(standin trust-ca)" "${flags[@]}" "$1"
}

# json_texts JSON MEMBER: the texts of an array member of a flat JSON
# object, one a line.
json_texts() {
  sed -n "s|.*\"$2\":\[\([^]]*\)\].*|\1|p" <<<"$1" | tr ',' '\n' | sed -n 's|^"\(.*\)"$|\1|p'
}

# fingerprint TOKEN: a token as the roads print it.
fingerprint() { printf '%s' "$1" | sha256sum | cut -c1-16; }

# provider_knows KIND FINGERPRINT: the provider holds a token of KIND
# ("access", "revoked") with that fingerprint.
provider_knows() {
  local token
  while IFS= read -r token; do
    [ "$(fingerprint "$token")" = "$2" ] && return 0
  done < <(json_texts "$(standin_get "https://accounts.lumo.example/test/tokens")" "$1")
  return 1
}

# poll SECONDS COMMAND...: runs COMMAND until it succeeds, at most SECONDS.
poll() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}

# hold_device NAME: waits until the device holds on for the tour; prints
# the file that lets it end.
hold_device() { wait_line "$1" "holding until: " 300; }

# A signs in with the provider: the code its page handed over was taken
# for tokens, and the tokens A keeps are the ones the provider issued;
# signed out, it keeps none and the provider has the grant revoked.
road_sign_in_provider() {
  device_a account --drive sign-in-provider "$work/$road.hold"
  local hold
  hold=$(hold_device account) || { expect_ended account; return; }
  local kept gone
  kept=$(lines account "secure store: " | head -n 1)
  gone=$(lines account "secure store: " | sed -n 2p)
  local access=${kept#access } refresh=${kept##* refresh }
  access=${access%% *}
  if [ "$access" = none ] || [ "$refresh" = none ]; then
    fail "signed in, the secure store holds no tokens ($kept)"
  else
    json_texts "$(standin_get "https://accounts.lumo.example/test/tokens")" grants |
      grep -qx "authorization_code:200" || fail "the provider took no code for tokens"
    provider_knows access "$access" || fail "the access token kept is not one the provider issued"
    poll 30 provider_knows revoked "$refresh" || fail "the provider did not hear the sign-out revoke the grant"
  fi
  [ "$gone" = "access none refresh none" ] || fail "signed out, the secure store still holds tokens ($gone)"
  touch "$hold"
  expect_ended account
}

# The post of a key: at the graph service, on the friend's feed.
posted_to() {
  standin_get "https://graph.plaza.test/test/posts" |
    grep -q "\"target\":\"$1\",\"message\":\"[^\"]*$2"
}

# browse NAME FILE: plays the device's browser while it runs: each page
# it opens (its Nth "browser: " line) is fetched, and where the page leads
# back to the application (or nothing) is written whole to FILE.N.
browse() {
  local name=$1 file=$2 pid=${device_pids[$1]} answered=0 flags=() entry
  while read -r entry; do flags+=(--connect-to "$entry"); done < <(sed -n 's|^connect-to ||p' "$work/standins.out")
  while kill -0 "$pid" 2>/dev/null; do
    local pages
    pages=$(lines "$name" "browser: ")
    if [ -n "$pages" ] && [ "$(wc -l <<<"$pages")" -gt $answered ]; then
      answered=$((answered + 1))
      local page
      page=$(sed -n "${answered}p" <<<"$pages")
      curl -s --max-time 10 --cacert "$(standin trust-ca)" "${flags[@]}" -o /dev/null -D "$file.headers" "$page" || true
      sed -n 's|^[Ll]ocation: *||p' "$file.headers" | tr -d '\r' | head -n 1 >"$file.part"
      mv "$file.part" "$file.$answered"
    else
      sleep 0.2
    fi
  done
}

# post_or_alert NAME FRIEND KEY: the post of KEY is on FRIEND's feed, or
# the device showed an alert.
post_or_alert() { posted_to "$2" "$3" || [ -n "$(lines "$1" "alert: ")" ]; }

# A signs in with the social network (its pages in the browser) and posts
# a key to a friend's feed.
road_social() {
  make_file "$HOME_A/Documents/posted.txt" 600
  device_a social "${SHARE_ACCOUNTS[@]}" --drive social "Ash Friend" posted.txt "$work/$road.browser" "$work/$road.hold"
  browse social "$work/$road.browser" &
  local browser=$! hold
  hold=$(hold_device social) || { expect_ended social; wait "$browser"; return; }
  local key
  key=$(lines social "key: ")
  # The post is at the graph service, or the device says why not.
  poll 30 post_or_alert social 1002 "$key"
  posted_to 1002 "$key" ||
    fail "no post of the key $key on the friend's feed$(lines social "alert: " | sed 's|^| (the device said: |; s|$|)|' | head -n 1)"
  touch "$hold"
  expect_ended social
  wait "$browser"
}

# A hit at the collection endpoint: one with all these NAME=VALUE pairs.
hit_with() {
  local hits pair
  hits=$(standin_get "https://collect.ferrovane.io/test/hits" | sed 's|},{|}\n{|g')
  for pair in "$@"; do
    hits=$(grep -F "\"${pair%%=*}\":\"${pair#*=}\"" <<<"$hits") || return 1
  done
}

# A uses the application a moment while its reports go out: the endpoint
# decodes screen views of the screens A's roads showed and the clicks,
# under the configured tracking id, with the size of the device's screen.
road_usage() {
  device_a usage --drive usage "$work/$road.hold"
  local hold
  hold=$(hold_device usage) || { expect_ended usage; return; }
  poll 60 hit_with "tid=$TRACKING_ID" "t=appview" "cd=PrefViewController" ||
    fail "no screen view of the settings reached the collection endpoint"
  hit_with "tid=$TRACKING_ID" "t=event" "ec=click" || fail "no click reached the collection endpoint"
  hit_with "tid=$TRACKING_ID" "sr=320x480" || fail "the hits do not name the screen's size"
  standin_get "https://collect.ferrovane.io/test/hits" >"$out/logs/$road/hits.json"
  touch "$hold"
  expect_ended usage
}

# social_token_kept: A's home keeps a token of the social network (the
# secure store's item, or the token record in the preferences).
social_token_kept() {
  grep -q 'com.plaza.sdk:TokenInformation' "$HOME_A/Library/SecureStore/items.plist" 2>/dev/null ||
    grep -q 'PZAccessTokenInformationKey' "$HOME_A/Library/Preferences/defaults.plist" 2>/dev/null
}

# A, signed in with the social network on the social road, signs out on the
# account screen: its home keeps no token of the social network, and after
# a restart the account screen still offers the sign-ins.
road_social_sign_out() {
  social_token_kept || { fail "A keeps no social token to sign out of (take the social road first)"; return; }
  device_a account --drive social-sign-out
  expect_ended account || return
  if social_token_kept; then fail "signed out, A's home still keeps the social network's token"; return; fi
  device_a restarted --drive account
  expect_ended restarted || return
  local shown
  shown=$(lines restarted "account: ")
  [[ "$shown" == "signed out, offering"*"the social network's sign-in" ]] ||
    fail "after a restart the account screen shows: $shown"
}

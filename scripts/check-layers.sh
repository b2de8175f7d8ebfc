#!/usr/bin/env bash
# Checks the layers of the transfer client by their includes: transit may use
# the session's message types but never the flows; the session uses neither
# transit nor the flows; landing uses only the primitives; nothing below the
# front end includes it. Prints each
# include that crosses a layer the wrong way; exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=0
check() {  # check FOLDER PATTERN WHY
  local hits
  hits=$(grep -rnE "#include \"($2)" "$1" --include='*.h' --include='*.cc' || true)
  if [ -n "$hits" ]; then
    echo "$3:"
    echo "$hits"
    bad=1
  fi
}
flows='wormhole/[a-z_]+\.h'
check wormhole/session "wormhole/transit/|$flows" "the session includes transit or the flows"
check wormhole/transit "$flows" "transit includes the flows"
check rendezvous "wormhole/|sidecars/" "the rendezvous client includes the transfer client or the front end"
check internal "wormhole/|rendezvous/|sidecars/|wordlist/" "a primitive includes a layer above it"
check landing "wormhole/|rendezvous/|sidecars/|wordlist/" "landing bytes on the disk includes a layer above it"
check wordlist "wormhole/|rendezvous/|sidecars/" "the word list includes a layer above it"
check wormhole "sidecars/" "the transfer client includes the front end"

# Every header's include guard is its path: wormhole/session/spake2.h is
# guarded by ZW_WORMHOLE_SESSION_SPAKE2_H_.
for f in $(git ls-files '*.h' | grep -v '^third_party'); do
  want="ZW_$(echo "$f" | tr 'a-z/.-' 'A-Z___')_"
  got=$(grep -m1 -oE '^#ifndef [A-Z0-9_]+' "$f" | cut -d' ' -f2 || true)
  if [ "$got" != "$want" ]; then
    echo "$f: include guard ${got:-missing}, want $want"
    bad=1
  fi
done
if [ $bad -eq 0 ]; then echo "layers: ok"; fi
exit $bad

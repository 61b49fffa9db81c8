#!/bin/sh
# Runs report_test.mjs in the system's Chromium, headless. Inside a network
# namespace of its own (loopback alone) when the system allows one, so that
# nothing the browser might try leaves the machine. Exit 77: skipped.
here=$(cd "$(dirname "$0")" && pwd)
# CI installs all of it: there a skip is a failure.
skip=77
[ -n "${CI:-}" ] && skip=1
chromium=${CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "skipped: no Chromium at $chromium (apt-get install chromium)"
  exit $skip
fi
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: no node (apt-get install nodejs npm)"
  exit $skip
fi
if [ ! -d "$here/node_modules/puppeteer-core" ]; then
  echo "skipped: no $here/node_modules (npm ci in tests/browser)"
  exit $skip
fi
export CHROMIUM="$chromium"
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec node "$0"' "$here/report_test.mjs"
fi
exec node "$here/report_test.mjs"

#!/usr/bin/env bash
# Runs the command-line, MCP, sign-in and fault suites (tests/cli) against tolvex.exe under wine,
# as CI does on every run:
#
#   tests/windows/run.sh [GTEST_FILTER]
#
# Builds the Windows binaries (scripts/build-windows.sh) and the suites once more with the
# wrappers of build/wine/ (tests/windows/tolvex-wine.sh) in place of the native binaries. Wine
# gets a prefix of its own in build-windows/wine-prefix (never ~/.wine), no desktop entries and no
# add-on downloads; its server is kept alive for the whole run, with its output on /dev/null, and
# one priming run starts wine's helper services before any test, since they inherit the standard
# streams of the process that starts them and a captured pipe would then never end.
#
# What cannot run under wine is left out below, each with the reason.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/build-windows.sh >&2
cmake --build build --target cli_tests_wine >&2

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
wrappers=$PWD/build/wine
mkdir -p "$wrappers"
export WINEPREFIX=$PWD/build-windows/wine-prefix
export TMPDIR=${TMPDIR:-/tmp}
# Where wine's first start makes its (empty) desktop folders: the build folder, not ~/.local.
export XDG_DATA_HOME=$PWD/build-windows/xdg-data
printf 'wine=%s\nexe_dir=%s\nWINEPREFIX=%s\nwine_tmpdir=%s\nXDG_DATA_HOME=%s\n' "$wine" \
  "$PWD/build-windows" "$WINEPREFIX" "$TMPDIR" "$XDG_DATA_HOME" >"$wrappers/wine.env"
for name in tolvex tolvex-testroot tolvex-env-launcher; do
  cp tests/windows/tolvex-wine.sh "$wrappers/$name"
done

export WINEDEBUG=-all WINEDLLOVERRIDES='winemenubuilder.exe=d;mscoree=d;mshtml=d'
# (A server already running for this prefix, say from a run by hand, is kept and stopped at the end.)
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
stop_wine() { "$wineserver" -k 2>/dev/null || true; "$wineserver" -w 2>/dev/null || true; }
trap stop_wine EXIT
"$wine" build-windows/tolvex.exe --version </dev/null >/dev/null 2>&1

# Without libcurl-4.dll beside it, tolvex.exe says which file it could not load, in one line, and
# looks nowhere else (a DLL of that name in the working folder is not taken either).
lone=$PWD/build/wine/lone
rm -rf "$lone"
mkdir -p "$lone"
cp build-windows/tolvex.exe "$lone/"
cp build-windows/libcurl-4.dll "$lone/../libcurl-4.dll"
status=0
err=$(cd "$lone/.." && TOLVEX_API_TOKEN=tv_x TOLVEX_API_URL=http://127.0.0.1:9 \
  "$wine" "$lone/tolvex.exe" whoami 2>&1 </dev/null) || status=$?
expected_start='tolvex: GET /v1/me failed: could not load Z:'
if [ "$status" -ne 1 ] || [[ "$err" != "$expected_start"*'\build\wine\lone\libcurl-4.dll: '* ]] ||
  [ "$(printf '%s\n' "$err" | wc -l)" -ne 1 ]; then
  echo "windows: without its DLL tolvex.exe said (status $status): $err" >&2
  exit 1
fi
echo "windows: without its DLL: $err" >&2

# Started through a link in another folder, as winget's command alias starts it (Scoop's shim
# starts the real file by its path), tolvex.exe still finds the DLL beside the real file: the
# request gets as far as the network. Wine makes no Windows link (its mklink does nothing), but it
# shows a Unix link as the file, which puts the same question to tolvex.exe: which folder is its own.
linked=$PWD/build/wine/linked
rm -rf "$linked"
mkdir -p "$linked"
ln -s "$PWD/build-windows/tolvex.exe" "$linked/tolvex.exe"
status=0
err=$(cd "$linked" && TOLVEX_API_TOKEN=tv_x TOLVEX_API_URL=http://127.0.0.1:9 \
  "$wine" "$linked/tolvex.exe" whoami 2>&1 </dev/null) || status=$?
if [ "$status" -ne 1 ] || [[ "$err" != 'tolvex: GET /v1/me failed: Failed to connect to 127.0.0.1'* ]]; then
  echo "windows: through a link in another folder tolvex.exe said (status $status): $err" >&2
  exit 1
fi
echo "windows: through a link in another folder: $err" >&2

# What libcurl-4.dll needs comes from System32 alone: a bcrypt.dll planted beside tolvex.exe (wine
# told to prefer it, as Windows does for a DLL it does not protect) is never loaded, and libcurl
# still is (the request is made, and refused).
planted=$PWD/build/wine/planted
rm -rf "$planted"
mkdir -p "$planted"
cp build-windows/tolvex.exe build-windows/libcurl-4.dll "$planted/"
x86_64-w64-mingw32-gcc -shared -O1 -Wall -Werror -o "$planted/bcrypt.dll" \
  tests/windows/planted_bcrypt.c
status=0
err=$(cd "$planted" && TOLVEX_API_TOKEN=tv_x TOLVEX_API_URL=http://127.0.0.1:9 \
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;bcrypt=n,b" "$wine" "$planted/tolvex.exe" whoami 2>&1 \
  </dev/null) || status=$?
if [ -e "$planted/bcrypt.dll.ran" ] || [ "$status" -ne 1 ] ||
  [[ "$err" != 'tolvex: GET /v1/me failed: '* ]] || [[ "$err" == *'could not load'* ]]; then
  echo "windows: with a bcrypt.dll planted beside it, tolvex.exe said (status $status," \
    "planted DLL $([ -e "$planted/bcrypt.dll.ran" ] && echo loaded || echo not loaded)): $err" >&2
  exit 1
fi
echo "windows: a planted bcrypt.dll is not loaded: $err" >&2

# Not runnable under wine, once each with the reason:
excluded=(
  # The test's HOME reaches tolvex.exe as a Z: path, so the path it prints is the Windows form.
  Credentials.LogoutRemovesTheFileOnce
  Credentials.LogoutRemovesTheTokenFromEveryHardLink
  Login.StoresTokenAndApiUrlForLaterCommands  # also: checks mode 0600 (below)
  # Run as another user when the suite runs as root, and wine refuses that user a prefix that is
  # not their own.
  Credentials.LogoutRefusedByTheSystemKeepsTheFile
  # Wine shows a Unix symbolic link as the file it leads to, never as a link or a junction, and
  # has no devices or read-only mounts to show: what tolvex does with links cannot be reached.
  Credentials.LogoutThroughALinkRemovesTheFileItLeadsTo
  Credentials.LogoutThroughALinkLeavesWhatIsNotACredentialsFile
  Credentials.LogoutThroughALinkToADeviceOrOnAReadOnlyMountLeavesTheFiles
  Credentials.LogoutThroughALinkToADirectoryOrALoopFailsNamingTheFile
  # Unix owners and modes, and a switch of user through setpriv, mean nothing to tolvex.exe
  # (wine makes an owner and an access list up from the Unix mode).
  Credentials.LogoutThroughALinkLeavesFilesALoginCannotHaveWritten
  Credentials.LogoutAsRootLeavesWhatAnotherUsersLinkLeadsTo
  Credentials.LogoutWithOtherHardLinksEmptiesOnlyACredentialsFile
  Credentials.LogoutFailsWhereItCannotLook
  # Wine keeps no access list: it reads one back made from the Unix mode, and sets a mode from
  # the one written only roughly (0775 here), so "readable by its owner only" cannot show.
  'EveryFault/Secrets.TokenShowsNowhereAndOnlySignInWritesToDisk/Success'
  'EveryFault/Secrets.TokenShowsNowhereAndOnlySignInWritesToDisk/TokenWithALineFeed'
  # With HOME unset or empty tolvex.exe falls back to %USERPROFILE%, which wine always sets and
  # which cannot be redirected.
  Credentials.HomeUnsetOrNotUnicode
  Credentials.LogoutWithEmptyHomeUsesARelativePath
  Login.UnusableCredentialsPathFailsBeforeListeningOrOpeningTheBrowser
  # Wine turns bytes that are not UTF-8 into U+FFFD its own way before the program sees them.
  Hostile.CommandLineArgumentsThatAreNotUtf8ReachTheServiceAsValidText
  Hostile.EnvironmentValuesThatAreNotUtf8CountAsUnset
  # A pseudo-terminal is no Windows console: colour is for consoles only there.
  Dispatch.LogoIsColouredOnlyOnATerminal
  # LD_LIBRARY_PATH and libcurl.so.4 mean nothing on Windows (the DLL is opened by full path;
  # a missing DLL is checked below).
  'LazyCurl.*'
  # The machine name comes from the system, not from a `hostname` on PATH that the test fakes.
  Login.ExchangeSendsTheCodeAndTheDeviceNameWithoutAuthorization
  # Wine's URL handler drops the user information before the (fake) opener sees the URL.
  Login.PasswordInTheAppUrlIsNotShown
  # `ulimit -f` is a Unix limit: past it the kernel ends wine with SIGXFSZ, mid-write.
  Login.SaveRefusedMidWriteKeepsThePreviousCredentials
  # Windows hands a program no socket pair as standard input; under wine, the end of a Unix
  # socket read this way did not end tolvex.exe within the test's 40 s.
  McpInput.EndOfASocketClosedBothWaysIsSeenWhileTheReadAheadIsFull
  # A read failure of standard input is put in with LD_PRELOAD, which reaches wine, not tolvex.exe.
  McpInput.AReadFailureComesAfterTheLinesReadBeforeIt
  # The wrapper's closed descriptors are not what tolvex.exe gets: wine hands it handles of its
  # own. Invalid standard handles need a launcher that starts it with them (not written yet).
  Streams.EveryCommandRunsWithAStandardStreamClosed
  # /dev/full's error reaches tolvex.exe as a Windows error, worded by the system.
  Streams.ACommandWhoseOutputCannotBeWrittenFails
  # Windows has no signals: an abort ends tolvex.exe with status 3, not 128 + SIGABRT.
  CoreDumps.AnAbortedServerLeavesNoCoreFile
  # Memory is wine's as much as the program's: its peak (measured apart: see the README), and a
  # data-size limit, under which wine cannot even map libcurl-4.dll.
  'McpMemory.*'
  Faults.AnswerThatMemoryCannotHoldFailsTheCallAndTheServerGoesOn
  # curl words Schannel's refusal its own way ("schannel: ... CERT_TRUST_IS_UNTRUSTED_ROOT").
  Requests.TlsIgnoresTheSystemTrustSettings
  # Schannel matches DNS names only: https://127.0.0.1 is always refused (the README says so).
  'TlsPaths/Https.TerminalCommandsSucceedByNameAndByAddress/*'
  'TlsPaths/Https.McpToolCallsShareOneConnection/*'
  'TlsPaths/Https.HttpsProxyIsTrustedOnlyThroughTheCompiledInRoots/*'
)
# Run alone after the rest: a 60 MiB upload that wine, with the other shards beside it, does not
# finish within the 10 s the end of input grants (alone it takes some 5 s).
serial=(Hostile.RequestLinesUpTo64MiBAreServedLongerOnesRefused)
filter=${1:-*}
negative=$(IFS=:; echo "${excluded[*]}:${serial[*]}")
filter="$filter-$negative"

# Eight shards side by side; each prints its failures, and the run fails if any shard did.
shards=8
logs=$PWD/build/wine/logs
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i build/tests/cli_tests_wine \
    --gtest_filter="$filter" --gtest_brief=1 >"$logs/shard-$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  wait "${pids[$i]}" || failed=1
done
# Wine itself, with eight shards beside each other, now and then fails a chain check or a pipe
# that Windows would not (seen: Schannel's "CertGetCertificateChain error mask: 0x8" once in a
# dozen runs). A test that failed is run once more, alone; it counts as passed only then, and is
# named either way.
if [ "$failed" -ne 0 ]; then
  again=$(sed -n 's/^\[  FAILED  \] \([^ ]*\.[^ ]*\).*/\1/p' "$logs"/shard-*.log | sort -u |
    paste -sd: -)
  if [ -n "$again" ]; then
    echo "windows: run again alone: ${again//:/ }" >&2
    if build/tests/cli_tests_wine --gtest_filter="$again" --gtest_brief=1 >"$logs/again.log" 2>&1
    then
      failed=0
    fi
  fi
fi
serial_filter=$(IFS=:; echo "${serial[*]}")
if [ -z "${1:-}" ] || [ "$1" = '*' ]; then
  build/tests/cli_tests_wine --gtest_filter="$serial_filter" --gtest_brief=1 \
    >"$logs/serial.log" 2>&1 || failed=1
fi
grep -h '^\[  FAILED  \]\|^\[  PASSED  \]\|^\[  SKIPPED \]' "$logs"/*.log | sort | uniq -c >&2 || true
if [ "$failed" -ne 0 ]; then
  echo "windows: failures under wine; logs in ${logs#"$PWD/"}" >&2
  exit 1
fi
echo "windows: the suites pass against tolvex.exe under wine"

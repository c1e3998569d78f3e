#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for the
# given number of seconds (default 30), starting from its seed corpus in
# tests/fuzz/corpus/<target>. Fails when a target finds a crash; the input
# that crashed is kept in build/fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
build="${KORMIX_FUZZ_BUILD:-build/fuzz}"
# std::source_location needs clang 15 or later with libstdc++.
pick_clang() {
  for v in 19 18 17 16 15; do command -v "clang++-$v" >/dev/null && { echo "clang++-$v"; return; }; done
  if command -v clang++ >/dev/null && [ "$(clang++ -dumpversion | cut -d. -f1)" -ge 15 ]; then echo clang++; fi
}
CXX_FUZZ="${CXX_FUZZ:-$(pick_clang)}"
if [ -z "$CXX_FUZZ" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq clang-16 libclang-rt-16-dev
  CXX_FUZZ=clang++-16
fi
# The fuzzer runtime comes separately on some Debian releases.
probe="$(mktemp -d)"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! "$CXX_FUZZ" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  version="$("$CXX_FUZZ" -dumpversion | cut -d. -f1)"
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq "libclang-rt-${version}-dev"
fi
rm -rf "$probe"

cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" >/dev/null
cmake --build "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for target in canonicalise line_reader dos_patterns dos_attrib; do
  work="$build/corpus/$target"      # grows as the fuzzer learns; the seeds stay as they are
  artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  log="$build/$target.log"
  echo "== $target: ${seconds}s"
  if "$build/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$artifacts" "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$log" | sed 's/^/   /'
  else
    echo "!! $target failed: see $log"
    grep -E 'ERROR|SUMMARY|^[a-z ]+: .* for ' "$log" | head -5 | sed 's/^/   /'
    status=1
  fi
done
exit $status

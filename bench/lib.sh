# Sourced by the benchmark scripts (from the project root): `bench_args "$@"` sets smoke=1 for
# --smoke and build to any other argument (default: build).
bench_args() {
  smoke=0
  build=build
  for a in "$@"; do
    case "$a" in
      --smoke) smoke=1 ;;
      *) build=$a ;;
    esac
  done
}

# `bench_workdir`: a scratch folder in $work and a server pid slot in $pid; on exit the server (if
# any) is stopped and the folder removed.
bench_workdir() {
  work=$(mktemp -d)
  pid=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

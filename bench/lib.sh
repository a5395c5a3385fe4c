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

# Shared by bench/compare and bench/memory (sourced, not run): the Zelk
# command templates and small helpers for key=value output.

# The Zelk commands. Words are split on spaces, then {qelvideo} {kbps} {in}
# {out} are filled in; no shell is involved, so file names with spaces are
# safe. BUILD_DIR must be set before sourcing.
# The encoder uses every processor unless told otherwise, so the one-thread
# command says --threads 1. The decoder is single-threaded and has no
# thread option: the two-thread decode command is empty by default, and the
# two-thread row shows "n/a" for decoding.
ZELK_QELVIDEO_DEFAULT=$BUILD_DIR/tools/qelvideo
ZELK_QELVIDEO=${ZELK_QELVIDEO:-$ZELK_QELVIDEO_DEFAULT}
ZELK_ENCODE=${ZELK_ENCODE-"{qelvideo} encode --threads 1 --lookahead 16 --kbps {kbps} -o {out} {in}"}
ZELK_DECODE_NULL=${ZELK_DECODE_NULL-"{qelvideo} decode --null {in}"}
ZELK_DECODE=${ZELK_DECODE-"{qelvideo} decode -o {out} {in}"}
ZELK_ENCODE_2T=${ZELK_ENCODE_2T-"{qelvideo} encode --threads 2 --lookahead 16 --kbps {kbps} -o {out} {in}"}
# The encoder's documented decision set (the default is the improved one).
ZELK_ENCODE_DOC=${ZELK_ENCODE_DOC-"{qelvideo} encode --threads 1 --tune documented --lookahead 16 --kbps {kbps} -o {out} {in}"}
ZELK_ENCODE_DOC_2T=${ZELK_ENCODE_DOC_2T-"{qelvideo} encode --threads 2 --tune documented --lookahead 16 --kbps {kbps} -o {out} {in}"}
ZELK_DECODE_NULL_2T=${ZELK_DECODE_NULL_2T-}

# kv KEY TEXT: the value of the last KEY=value in TEXT.
kv() {
  local key=$1 text=$2 value=""
  local re="(^|[[:space:]])$key=([^[:space:]]+)"
  while [[ $text =~ $re ]]; do
    value=${BASH_REMATCH[2]}
    text=${text#*"${BASH_REMATCH[0]}"}
  done
  printf '%s' "$value"
}

# fill TEMPLATE KBPS IN OUT: the command words, placeholders filled in, in CMD.
fill() {
  local template=$1 kbps=$2 in=$3 out=$4 word
  local -a words
  read -r -a words <<<"$template"
  CMD=()
  for word in "${words[@]}"; do
    word=${word//\{qelvideo\}/$ZELK_QELVIDEO}
    word=${word//\{kbps\}/$kbps}
    word=${word//\{in\}/$in}
    word=${word//\{out\}/$out}
    CMD+=("$word")
  done
}

# zelk_commands_usable: false, with the reason in ZELK_MISSING, when the
# Zelk rows cannot run at all.
zelk_commands_usable() {
  ZELK_MISSING=""
  if [ -z "$ZELK_ENCODE" ] || [ -z "$ZELK_DECODE_NULL" ] || [ -z "$ZELK_DECODE" ]; then
    ZELK_MISSING="a Zelk command is set empty"
  elif [[ "$ZELK_ENCODE $ZELK_DECODE_NULL $ZELK_DECODE" == *"{qelvideo}"* ]] && [ ! -x "$ZELK_QELVIDEO" ]; then
    ZELK_MISSING="$ZELK_QELVIDEO is missing"
  fi
  [ -z "$ZELK_MISSING" ]
}

# build_programs TARGET...: configures the build folder when needed and
# builds the targets; false when the build failed.
build_programs() {
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    echo "bench: configuring $BUILD_DIR" >&2
    if [ "$BUILD_DIR" = "$ROOT/build/release" ]; then
      (cd "$ROOT" && cmake --preset release >/dev/null) || return 1
    else
      cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || return 1
    fi
  fi
  echo "bench: building $*" >&2
  cmake --build "$BUILD_DIR" --target "$@" -j2 >"$BUILD_DIR/bench-build-$1.log" 2>&1
}

# shellcheck shell=bash
# What the benchmark scripts share about the figures they print.

# spread VALUES...: "median (min-max)" of numbers, to the given decimals (DECIMALS, default 0).
spread() {
  printf '%s\n' "$@" | sort -g | awk -v d="${DECIMALS:-0}" '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
         f = "%." d "f"; printf f " (" f "-" f ")", m, v[1], v[NR]}'
}
median() { spread "$@" | cut -d' ' -f1; }

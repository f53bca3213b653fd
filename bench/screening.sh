#!/usr/bin/env bash
# Screening benchmark (bench/screening.R): korvane_tune()'s default grid
# screened in two stages, in one stage and not at all, on simulated
# libraries. Writes bench/out/screening.md. Not part of the test run.
#
#   bash bench/screening.sh [--libraries=N]
exec bash "$(dirname "$0")/run-script.sh" bench/screening.R "$@"

#!/usr/bin/env bash
# korvane's modified PLS against resemble's at equal weights (installs
# resemble into bench/.lib like the other benchmarks). Not part of the test
# run: resemble is no dependency of korvane.
exec bash "$(dirname "$0")/run-script.sh" bench/mpls-check.R "$@"

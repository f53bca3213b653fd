#!/usr/bin/env bash
# Held-out accuracy and time of korvane_tune()'s default call against
# candidate default grids (bench/default-grid.R), on simulated spectra and
# public NIR data sets. Not part of the test run.
#
#   bash bench/default-grid.sh [OUT.rds]   (default bench/out/default-grid.rds)
exec bash "$(dirname "$0")/run-script.sh" bench/default-grid.R "$@"

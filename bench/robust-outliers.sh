#!/usr/bin/env bash
# Held-out RMSEP of plain and robust local PLS on training data with gross
# response outliers (bench/robust-outliers.R). Not part of the test run.
#
#   bash bench/robust-outliers.sh
exec bash "$(dirname "$0")/run-script.sh" bench/robust-outliers.R "$@"

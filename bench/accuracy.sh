#!/usr/bin/env bash
# Accuracy benchmark: held-out RMSEP and time of korvane's tuned pipelines
# against global PLS, resemble's mbl and rchemo's lwplsr over repeated
# random splits of gasoline, yarn, NIRsoil, cassav, meats and simulated
# spectra. Writes bench/out/accuracy.md and bench/out/accuracy-splits.csv.
# Not part of the test run. Options (see bench/accuracy.R):
#   --quick  --splits=N  --sets=a,b  --methods=a,b  --resume
exec bash "$(dirname "$0")/run-script.sh" bench/accuracy.R "$@"

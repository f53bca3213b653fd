#!/usr/bin/env bash
# The PCA space's component rule in the default grid (bench/pca-rule.R):
# the 99% variance rule against the nearest-neighbour agreement rule on
# simulated libraries of several sizes, each tuning in a one-thread process
# of its own. Prints one CSV row per library and rule and a summary. Not
# part of the test run.
#
#   bash bench/pca-rule.sh [--sizes=1500,4000,10000] [--seeds=6] [--jobs=N]
exec bash "$(dirname "$0")/run-script.sh" bench/pca-rule.R "$@"

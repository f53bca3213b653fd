# Compares two recordings of tools/identity/record.R case by case:
#   Rscript tools/identity/compare.R BEFORE.rds AFTER.rds
source("tools/options.R")
args <- script_options(positional = c("BEFORE", "AFTER"))
if (is.null(args$AFTER))
  stop("usage: Rscript tools/identity/compare.R BEFORE.rds AFTER.rds")
before <- readRDS(args$BEFORE)
after <- readRDS(args$AFTER)
same <- TRUE
for (routine in names(before[[1]])) {
  equal <- vapply(seq_along(before), function(i)
    identical(before[[i]][[routine]], after[[i]][[routine]]), logical(1))
  cat(sprintf("%-12s %d of %d cases identical\n", routine, sum(equal),
              length(equal)))
  same <- same && all(equal)
}
if (!same) quit(status = 1)
